// Stand-in for the host backend's I/O regions (platform/host/host_regions.h), register
// access, mmap and model registry, for fusewarden's unit tests while the build has no
// velka_host. Kernel IPC calls come from the fake kernel.
#include <velka/mem.h>
#include <velka/mmio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_regions.h"

namespace {

struct Region {
    std::shared_ptr<sim::DeviceModel> model;
    std::vector<uint8_t> memory;
    uintptr_t base = 0;
    uint32_t size = 0;
    bool fail = false;
};

std::map<uint32_t, Region> &regions() {
    static std::map<uint32_t, Region> r;
    return r;
}

std::map<std::string, host::IoRegionFactory> &factories() {
    static std::map<std::string, host::IoRegionFactory> f;
    return f;
}

// Model regions get addresses that no memory uses, 1 MiB apart.
uintptr_t next_model_base = uintptr_t{1} << 44;

sim::DeviceModel *model_at(uintptr_t addr, uint32_t *offset) {
    for (auto &[number, r] : regions()) {
        if (r.model && addr >= r.base && addr < r.base + r.size) {
            *offset = static_cast<uint32_t>(addr - r.base);
            return r.model.get();
        }
    }
    return nullptr;
}

}  // namespace

namespace host {

bool register_region_model(const char *name, IoRegionFactory factory) {
    factories()[name] = factory;
    return true;
}

IoRegionFactory find_region_model(const std::string &name) {
    auto it = factories().find(name);
    return it == factories().end() ? nullptr : it->second;
}

void install_model_region(uint32_t number, std::shared_ptr<sim::DeviceModel> model) {
    Region r;
    r.size = model->size();
    r.model = std::move(model);
    r.base = next_model_base;
    next_model_base += uintptr_t{1} << 20;
    regions()[number] = std::move(r);
}

void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable) {
    Region &r = regions()[number];
    r = Region{};
    r.memory = std::move(bytes);
    r.size = static_cast<uint32_t>(r.memory.size());
    r.base = reinterpret_cast<uintptr_t>(r.memory.data());
}

void fail_region_map(uint32_t number, bool fail) {
    regions()[number].fail = fail;
}

void clear_regions() {
    regions().clear();
}

}  // namespace host

void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    auto it = regions().find(static_cast<uint32_t>(handle));
    if ((flags & MMAP_IO_REGION) == 0 || it == regions().end() || it->second.fail ||
        it->second.base == 0 || size > it->second.size) {
        return MMAP_FAILED;
    }
    return reinterpret_cast<void *>(it->second.base);
}

int munmap(void *uaddr, uint32_t size) {
    return 0;
}

uint32_t mmio_read32(uintptr_t addr) {
    uint32_t offset = 0;
    if (sim::DeviceModel *m = model_at(addr, &offset)) {
        return m->logged_read32(offset);
    }
    return *reinterpret_cast<volatile uint32_t *>(addr);
}

void mmio_write32(uintptr_t addr, uint32_t value) {
    uint32_t offset = 0;
    if (sim::DeviceModel *m = model_at(addr, &offset)) {
        m->logged_write32(offset, value);
        return;
    }
    *reinterpret_cast<volatile uint32_t *>(addr) = value;
}
