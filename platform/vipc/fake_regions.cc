/*
 * Backs the host's region table with plain vectors, so that program code can map regions inside
 * the test process. install_memory_region wraps the bytes in a VectorMemory and puts it in the
 * table. mmap goes through that table, and memory finds the same object there and exposes its
 * vector.
 */
#include "platform/vipc/fake_regions.h"

#include <velka/mem.h>
#include <velka/time.h>

#include <ctime>
#include <memory>

#include "platform/host/region_table.h"

namespace {

// A memory region's bytes in a plain vector: a mapping is its storage itself.
class VectorMemory : public host::RegionMemory {
public:
    explicit VectorMemory(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    void *map(uint32_t offset, uint64_t len, bool write) override {
        (void)len;
        (void)write;
        return bytes.data() + offset;
    }
    void unmap(void *p, uint64_t len) override {
        (void)p;
        (void)len;
    }

    std::vector<uint8_t> bytes;
};

}  // namespace

namespace host {

void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable) {
    // Taken before the call below, where the vector is moved from and the order of evaluating the
    // arguments isn't fixed.
    auto size = static_cast<uint32_t>(bytes.size());
    install_region_memory(number, size, writable, std::make_shared<VectorMemory>(std::move(bytes)));
}

}  // namespace host

namespace fake_regions {

std::vector<uint8_t> &memory(uint32_t number) {
    auto m = std::dynamic_pointer_cast<VectorMemory>(host::region_memory(number));
    // Null when the table's entry isn't a VectorMemory; an empty writable region is then installed
    // under the number.
    if (!m) {
        host::install_memory_region(number, {}, true);
        m = std::dynamic_pointer_cast<VectorMemory>(host::region_memory(number));
    }
    return m->bytes;
}

bool dma_mapped(const void *p) {
    return host::dma_covers(reinterpret_cast<uintptr_t>(p));
}

}  // namespace fake_regions

void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    (void)uaddr;
    if ((flags & MMAP_IO_REGION) == 0) {
        return MMAP_FAILED;
    }
    return host::map_io_region(static_cast<uint32_t>(handle), size, flags, offset);
}

int velka_gettime(uint32_t, uint32_t, int64_t *out_ns) {
    timespec ts{};
    // The first two arguments are ignored. 2 s and 5 ns become 2000000005.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *out_ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return 0;
}
