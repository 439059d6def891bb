#include "tests/irisgate/fake_regions.h"

#include <velka/mem.h>
#include <velka/mmio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace {

struct Mapping {
    std::shared_ptr<sim::DeviceModel> model;
    std::unique_ptr<uint8_t[]> range;  // reserves the addresses; never touched
    uint32_t size = 0;
};

std::map<uint32_t, std::shared_ptr<sim::DeviceModel>> regions;
std::set<uint32_t> failing;
std::vector<Mapping> mappings;

Mapping *mapping_at(uintptr_t addr, uint32_t *offset) {
    for (Mapping &m : mappings) {
        uintptr_t base = reinterpret_cast<uintptr_t>(m.range.get());
        if (addr >= base && addr - base + 4 <= m.size) {
            *offset = static_cast<uint32_t>(addr - base);
            return &m;
        }
    }
    return nullptr;
}

[[noreturn]] void bad_access(uintptr_t addr) {
    std::fprintf(stderr, "fake_regions: access to unmapped address %#lx\n",
                 static_cast<unsigned long>(addr));
    std::abort();
}

}  // namespace

namespace fake_regions {

void install(uint32_t number, std::shared_ptr<sim::DeviceModel> model) {
    regions[number] = std::move(model);
}

void fail_map(uint32_t number, bool fail) {
    if (fail) {
        failing.insert(number);
    } else {
        failing.erase(number);
    }
}

void clear() {
    regions.clear();
    failing.clear();
    mappings.clear();
}

int mapped_count() {
    return static_cast<int>(mappings.size());
}

}  // namespace fake_regions

void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    (void)uaddr;
    uint32_t number = static_cast<uint32_t>(handle);
    auto it = regions.find(number);
    if (!(flags & MMAP_IO_REGION) || it == regions.end() || failing.count(number) != 0 ||
        offset != 0 || size == 0 || size > it->second->size()) {
        return MMAP_FAILED;
    }
    Mapping m;
    m.model = it->second;
    m.range = std::make_unique<uint8_t[]>(size);
    m.size = size;
    void *addr = m.range.get();
    mappings.push_back(std::move(m));
    return addr;
}

int munmap(void *uaddr, uint32_t size) {
    (void)size;
    for (auto it = mappings.begin(); it != mappings.end(); ++it) {
        if (it->range.get() == uaddr) {
            mappings.erase(it);
            return 0;
        }
    }
    return ERR_INVALID;
}

uint32_t mmio_read32(uintptr_t addr) {
    uint32_t offset = 0;
    Mapping *m = mapping_at(addr, &offset);
    if (m == nullptr) {
        bad_access(addr);
    }
    return m->model->logged_read32(offset);
}

void mmio_write32(uintptr_t addr, uint32_t value) {
    uint32_t offset = 0;
    Mapping *m = mapping_at(addr, &offset);
    if (m == nullptr) {
        bad_access(addr);
    }
    m->model->logged_write32(offset, value);
}
