// I/O regions, memory handles, register access and DMA mappings in one process, without a
// device.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <velka/ipc.h>
#include <velka/mem.h>
#include <velka/mmio.h>
#include <velka/time.h>

#include "platform/host/host.h"
#include "platform/host/host_regions.h"

namespace {

// A register file that counts reads: register 0 reads back what was written plus one.
class CounterModel : public host::IoRegion {
public:
    uint32_t size() const override {
        return 0x1000;
    }
    uint32_t read32(uint32_t offset) override {
        return offset == 0 ? value + 1 : offset;
    }
    void write32(uint32_t offset, uint32_t v) override {
        if (offset == 0) {
            value = v;
        }
    }
    uint32_t value = 0;
};

class MemTest : public ::testing::Test {
protected:
    void TearDown() override {
        host::clear_regions();
        host::set_dma_merge(false);
    }
};

// Catches register accesses that miss the model, land on the wrong offset, or a window
// that stays live after munmap.
TEST_F(MemTest, ModelRegionDispatchesByOffset) {
    auto model = std::make_shared<CounterModel>();
    model->set_logging(true);
    host::install_model_region(24, model);
    auto *a = static_cast<uint8_t *>(
        mmap(nullptr, 0x1000, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 24, 0));
    auto *b = static_cast<uint8_t *>(
        mmap(nullptr, 0x1000, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 24, 0));
    ASSERT_NE(a, MMAP_FAILED);
    ASSERT_NE(b, MMAP_FAILED);
    mmio_write32(reinterpret_cast<uintptr_t>(a), 41);
    EXPECT_EQ(mmio_read32(reinterpret_cast<uintptr_t>(b)), 42u);  // both map one device
    EXPECT_EQ(mmio_read32(reinterpret_cast<uintptr_t>(a + 0x18c)), 0x18cu);
    // Past the model's registers: reads give 0 and writes vanish, the model is not called.
    ASSERT_EQ(model->access_log().size(), 3u);
    EXPECT_TRUE(model->access_log()[0].write);
    EXPECT_EQ(model->access_log()[2].offset, 0x18cu);
    EXPECT_EQ(munmap(a, 0x1000u), 0);
    EXPECT_EQ(munmap(b, 0x1000u), 0);
    EXPECT_EQ(mmap(nullptr, 0x2000, MMAP_READ | MMAP_IO_REGION, 24, 0), MMAP_FAILED);
}

// Catches the register path's last-hit shortcut answering for the wrong model: accesses
// that alternate between two windows, and a window unmapped while it was the last hit
// whose addresses and table slot then go to another region's mapping.
TEST_F(MemTest, RegisterAccessReachesTheModelMappedNow) {
    auto a = std::make_shared<CounterModel>();
    auto b = std::make_shared<CounterModel>();
    a->value = 10;
    b->value = 20;
    host::install_model_region(24, a);
    host::install_model_region(25, b);
    const uint32_t flags = MMAP_READ | MMAP_WRITE | MMAP_IO_REGION;
    auto wa = reinterpret_cast<uintptr_t>(mmap(nullptr, 0x1000, flags, 24, 0));
    auto wb = reinterpret_cast<uintptr_t>(mmap(nullptr, 0x1000, flags, 25, 0));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mmio_read32(wa), 11u);
        EXPECT_EQ(mmio_read32(wb), 21u);
    }
    ASSERT_EQ(munmap(reinterpret_cast<void *>(wa), 0x1000u), 0);
    EXPECT_EQ(mmio_read32(wb), 21u);
    for (int i = 0; i < 4; i++) {
        auto w = reinterpret_cast<uintptr_t>(mmap(nullptr, 0x1000, flags, i % 2 ? 24 : 25, 0));
        ASSERT_NE(reinterpret_cast<void *>(w), MMAP_FAILED);
        EXPECT_EQ(mmio_read32(w), i % 2 ? 11u : 21u) << "mapping " << i;
        ASSERT_EQ(munmap(reinterpret_cast<void *>(w), 0x1000u), 0);
    }
    EXPECT_EQ(munmap(reinterpret_cast<void *>(wb), 0x1000u), 0);
}

// Catches a replaced or cleared region leaving its mappings behind: tests that map their
// regions afresh each time (and never unmap) would fill the window table, and a stale
// window would reach a model the table no longer holds.
TEST_F(MemTest, ReplacedAndClearedRegionsEndTheirMappings) {
    const uint32_t flags = MMAP_READ | MMAP_WRITE | MMAP_IO_REGION;
    for (int i = 0; i < 300; i++) {
        auto model = std::make_shared<CounterModel>();
        model->value = static_cast<uint32_t>(i);
        host::install_model_region(24, model);
        auto w = reinterpret_cast<uintptr_t>(mmap(nullptr, 0x1000, flags, 24, 0));
        ASSERT_NE(reinterpret_cast<void *>(w), MMAP_FAILED) << "round " << i;
        ASSERT_EQ(mmio_read32(w), static_cast<uint32_t>(i) + 1);
        if (i % 2) {
            host::clear_regions();
        }
    }
    std::weak_ptr<CounterModel> dropped;
    {
        auto model = std::make_shared<CounterModel>();
        dropped = model;
        host::install_model_region(24, model);
        ASSERT_NE(mmap(nullptr, 0x1000, flags, 24, 0), MMAP_FAILED);
    }
    host::clear_regions();
    EXPECT_TRUE(dropped.expired()) << "a mapping still holds the cleared model";
}

// Catches regions that don't alias, read-only regions mapped writable, missing regions and
// the board's map fault not taking effect.
TEST_F(MemTest, MemoryRegionsAliasAndKeepTheirRights) {
    std::vector<uint8_t> bytes(4096, 0);
    bytes[8] = 0x5a;
    host::install_memory_region(20, bytes, false);
    host::install_memory_region(23, std::vector<uint8_t>(4096, 0), true);
    EXPECT_EQ(mmap(nullptr, 4096, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 20, 0), MMAP_FAILED);
    auto *ro = static_cast<uint8_t *>(mmap(nullptr, 4096, MMAP_READ | MMAP_IO_REGION, 20, 0));
    ASSERT_NE(ro, MMAP_FAILED);
    EXPECT_EQ(ro[8], 0x5a);
    EXPECT_EQ(mmio_read32(reinterpret_cast<uintptr_t>(ro + 8)), 0x5au);
    auto *w1 =
        static_cast<uint8_t *>(mmap(nullptr, 4096, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 23, 0));
    auto *w2 = static_cast<uint8_t *>(mmap(nullptr, 4096, MMAP_READ | MMAP_IO_REGION, 23, 0));
    ASSERT_NE(w1, MMAP_FAILED);
    ASSERT_NE(w2, MMAP_FAILED);
    mmio_write32(reinterpret_cast<uintptr_t>(w1 + 4), 0xdeadbeef);
    EXPECT_EQ(mmio_read32(reinterpret_cast<uintptr_t>(w2 + 4)), 0xdeadbeefu);
    EXPECT_EQ(mmap(nullptr, 4096, MMAP_READ | MMAP_IO_REGION, 99, 0), MMAP_FAILED);
    EXPECT_EQ(mmap(nullptr, 0, MMAP_READ | MMAP_IO_REGION, 23, 0), MMAP_FAILED);
    host::fail_region_map(23, true);
    EXPECT_EQ(mmap(nullptr, 4096, MMAP_READ | MMAP_IO_REGION, 23, 0), MMAP_FAILED);
    EXPECT_EQ(munmap(ro, 4096u), 0);
    EXPECT_EQ(munmap(w1, 4096u), 0);
    EXPECT_EQ(munmap(w2, 4096u), 0);
    int local = 0;
    EXPECT_EQ(munmap(&local, 4096u), ERR_BAD_ARGS);
}

struct DmaCase {
    size_t offset;  // of the buffer into a page-aligned block
    uint32_t size;
    uint32_t flags;
    int expect;  // records, or a status
};

// Catches records that don't cover the buffer, aren't split at page boundaries, look
// contiguous, or exceed the 256-record limit.
TEST_F(MemTest, DmaMapSplitsAtPagesUpTo256Records) {
    const uint32_t page = velka_page_size();
    ASSERT_EQ(page, 4096u);
    std::vector<uint8_t> block(260 * page + page);
    uint8_t *aligned = reinterpret_cast<uint8_t *>(
        (reinterpret_cast<uintptr_t>(block.data()) + page - 1) & ~uintptr_t(page - 1));
    const uint32_t multi = DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_RANGE;
    const DmaCase cases[] = {
        {0, 100, multi, 1},
        {4000, 200, multi, 2},
        {0, 255 * page, multi, 255},
        {100, 255 * page, multi, 256},
        {0, 256 * page, multi, 256},
        {1, 256 * page, multi, ERR_TOO_BIG},
        {100, 3 * page, DMA_FLAG_TO_DEVICE, 1},  // one range without MULTI_RANGE
        {0, 0, multi, ERR_BAD_ARGS},
        {0, 100, DMA_FLAG_MULTI_RANGE, ERR_BAD_ARGS},
    };
    for (const DmaCase &k : cases) {
        std::vector<phys_range> out(DMA_MAX_RANGES);
        uint8_t *buf = aligned + k.offset;
        int n = dma_map(buf, k.size, k.flags, out.data());
        ASSERT_EQ(n, k.expect) << "offset " << k.offset << " size " << k.size;
        if (n <= 0) {
            continue;
        }
        uint64_t total = 0;
        for (int i = 0; i < n; i++) {
            total += out[i].size;
            if (i > 0) {
                EXPECT_NE(out[i - 1].paddr + out[i - 1].size, out[i].paddr) << "contiguous";
            }
            if (n > 1) {
                uint64_t end = out[i].paddr + out[i].size;
                EXPECT_TRUE((end & (page - 1)) == 0 || i == n - 1) << "split off a page";
            }
            // The device sees the buffer's bytes at each record.
            uint8_t *host = static_cast<uint8_t *>(host::dma_translate(
                out[i].paddr, out[i].size, (k.flags & DMA_FLAG_FROM_DEVICE) != 0));
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(host, buf + (total - out[i].size));
        }
        EXPECT_EQ(total, k.size);
        EXPECT_EQ(dma_unmap(buf, k.size, k.flags), 0);
        EXPECT_EQ(host::dma_translate(out[0].paddr, 1, false), nullptr);
    }
}

// Catches translation that allows the wrong direction, spills past a range, or merges
// nothing when the board asks for merging.
TEST_F(MemTest, DmaTranslateChecksDirectionAndBounds) {
    std::vector<uint8_t> buf(3 * 4096);
    phys_range out[DMA_MAX_RANGES] = {};
    ASSERT_EQ(dma_map(buf.data(), 8192, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_RANGE, out),
              3 - (reinterpret_cast<uintptr_t>(buf.data()) % 4096 == 0));
    EXPECT_NE(host::dma_translate(out[0].paddr, out[0].size, false), nullptr);
    EXPECT_EQ(host::dma_translate(out[0].paddr, out[0].size, true), nullptr);
    EXPECT_EQ(host::dma_translate(out[0].paddr, out[0].size + 1, false), nullptr);
    EXPECT_EQ(host::dma_translate(out[0].paddr - 1, 1, false), nullptr);
    EXPECT_EQ(dma_unmap(buf.data(), 8192, DMA_FLAG_TO_DEVICE), 0);
    EXPECT_EQ(dma_unmap(buf.data(), 8192, DMA_FLAG_TO_DEVICE), ERR_BAD_ARGS);

    host::set_dma_merge(true);
    ASSERT_EQ(dma_map(buf.data(), 3 * 4096, DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_RANGE, out), 1);
    EXPECT_EQ(out[0].size, 3u * 4096);
    EXPECT_EQ(host::dma_translate(out[0].paddr, 3 * 4096, true), buf.data());
    EXPECT_EQ(dma_unmap(buf.data(), 3 * 4096, DMA_FLAG_FROM_DEVICE), 0);
}

// Catches a clock that is not monotonic nanoseconds.
TEST_F(MemTest, ClockIsMonotonicNanoseconds) {
    int64_t a = 0, b = 0;
    ASSERT_EQ(velka_gettime(0, 0, &a), 0);
    ASSERT_EQ(velka_gettime(0, 0, &b), 0);
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0);
    EXPECT_EQ(velka_gettime(0, 0, nullptr), ERR_BAD_ARGS);
}

}  // namespace

// A memory object as a client shares it: sealed against shrinking, a writable and a
// read-only handle, and the client's own view.
struct SharedObject {
    explicit SharedObject(size_t size) : size(size) {
        fd = memfd_create("mem-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
        view =
            static_cast<char *>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        rw = host::memory_handle_from_fd(dup(fd), true);
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ro = host::memory_handle_from_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC), false);
    }
    ~SharedObject() {
        ::munmap(view, size);
        close_handle(rw);
        close_handle(ro);
        close(fd);
    }
    size_t size;
    int fd = -1;
    char *view = nullptr;
    handle_t rw = NO_HANDLE;
    handle_t ro = NO_HANDLE;
};

// Catches munmap of a memory handle's mapping leaving the range reachable, a later mapping
// of the same object that keeps the rights of an earlier one, or that shows stale bytes.
TEST_F(MemTest, MemoryHandleMappingsAreShutAfterMunmapAndFreshWhenMappedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedObject obj(3 * 4096);
    auto *w = static_cast<char *>(mmap(nullptr, 3 * 4096, MMAP_READ | MMAP_WRITE, obj.rw, 0));
    ASSERT_NE(w, MMAP_FAILED);
    std::memcpy(w + 4096, "one", 4);
    EXPECT_STREQ(obj.view + 4096, "one");
    ASSERT_EQ(munmap(w, 3 * 4096u), 0);
    EXPECT_EQ(munmap(w, 3 * 4096u), ERR_BAD_ARGS);
    EXPECT_DEATH(*reinterpret_cast<volatile char *>(w + 4096) = 1, "");
    EXPECT_DEATH((void)*reinterpret_cast<volatile char *>(w), "");

    std::memcpy(obj.view + 4096, "two", 4);
    EXPECT_EQ(mmap(nullptr, 3 * 4096, MMAP_READ | MMAP_WRITE, obj.ro, 0), MMAP_FAILED);
    auto *r = static_cast<char *>(mmap(nullptr, 3 * 4096, MMAP_READ, obj.ro, 0));
    ASSERT_NE(r, MMAP_FAILED);
    EXPECT_STREQ(r + 4096, "two");
    EXPECT_DEATH(*reinterpret_cast<volatile char *>(r + 4096) = 1, "");
    ASSERT_EQ(munmap(r, 3 * 4096u), 0);

    // Writable again, and a mapping of another length of the same object.
    w = static_cast<char *>(mmap(nullptr, 3 * 4096, MMAP_READ | MMAP_WRITE, obj.rw, 0));
    ASSERT_NE(w, MMAP_FAILED);
    std::memcpy(w + 2 * 4096, "three", 6);
    EXPECT_STREQ(obj.view + 2 * 4096, "three");
    auto *s = static_cast<char *>(mmap(nullptr, 4096, MMAP_READ, obj.rw, 0));
    ASSERT_NE(s, MMAP_FAILED);
    EXPECT_EQ(munmap(s, 4096u), 0);
    EXPECT_EQ(munmap(w, 3 * 4096u), 0);
}

namespace {

// How many of the pages at p are in memory (mincore: a memfd page exists once something
// made it, so a fresh object shows which mappings populated their pages).
size_t resident_pages(const void *p, size_t len) {
    std::vector<unsigned char> in(len / 4096);
    if (::mincore(const_cast<void *>(p), len, in.data()) != 0) {
        return SIZE_MAX;
    }
    return std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

}  // namespace

// Catches a write-first hint that is refused, that populates a buffer read first (the
// engine in place) or a read-only one, that grants a write, or that no longer populates an
// output buffer; and an I/O region that refuses the hint a real platform may ignore.
TEST_F(MemTest, OnlyAWriteFirstWritableMappingIsPopulated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t len = 8 * 4096;
    SharedObject obj(len);
    struct Case {
        const char *name;
        handle_t handle;
        uint32_t flags;
        size_t want_resident;
    } cases[] = {
        {"writable, read first", obj.rw, MMAP_READ | MMAP_WRITE, 0},
        {"read-only, hinted", obj.ro, MMAP_READ | MMAP_HINT_WRITE_FIRST, 0},
        {"writable handle read-only, hinted", obj.rw, MMAP_READ | MMAP_HINT_WRITE_FIRST, 0},
        {"writable, write first", obj.rw, MMAP_READ | MMAP_WRITE | MMAP_HINT_WRITE_FIRST, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *p = mmap(nullptr, len, c.flags, c.handle, 0);
        ASSERT_NE(p, MMAP_FAILED);
        EXPECT_EQ(resident_pages(p, len), c.want_resident);
        if ((c.flags & MMAP_WRITE) == 0) {
            EXPECT_DEATH(*static_cast<volatile char *>(p) = 1, "");
        }
        EXPECT_EQ(munmap(p, len), 0);
    }
    EXPECT_EQ(mmap(nullptr, len, MMAP_READ | MMAP_WRITE | MMAP_HINT_WRITE_FIRST, obj.ro, 0),
              MMAP_FAILED);
    EXPECT_EQ(mmap(nullptr, len, MMAP_READ | 0x200u, obj.rw, 0), MMAP_FAILED);

    host::install_memory_region(20, std::vector<uint8_t>(4096, 7), true);
    auto *r = static_cast<uint8_t *>(mmap(
        nullptr, 4096, MMAP_READ | MMAP_WRITE | MMAP_HINT_WRITE_FIRST | MMAP_IO_REGION, 20, 0));
    ASSERT_NE(r, MMAP_FAILED);
    EXPECT_EQ(r[4095], 7);
    EXPECT_EQ(munmap(r, 4096u), 0);
}
