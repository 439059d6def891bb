#include "platform/vipc/fake_regions.h"

#include <velka/mem.h>
#include <velka/mmio.h>
#include <velka/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

struct Region {
    std::shared_ptr<host::IoRegion> model;  // or plain memory:
    std::vector<uint8_t> bytes;
    bool writable = true;
    std::vector<uint8_t> model_window;  // gives a model region addresses of its own
};

std::map<uint32_t, Region> &regions() {
    static std::map<uint32_t, Region> r;
    return r;
}
// The model region of the last register access.
uintptr_t last_base = 0, last_end = 0;
host::IoRegion *last = nullptr;

void forget_last_hit() {
    last = nullptr;
}

std::set<uint32_t> &failing() {
    static std::set<uint32_t> f;
    return f;
}

// The model region holding addr, and the offset into it. Polls hit one region millions
// of times in a row, so the last hit is tried first.
host::IoRegion *model_at(uintptr_t addr, uint32_t *offset) {
    if (last && addr >= last_base && addr < last_end) {
        *offset = (uint32_t)(addr - last_base);
        return last;
    }
    for (auto &[n, r] : regions()) {
        if (!r.model) {
            continue;
        }
        uintptr_t base = (uintptr_t)r.model_window.data();
        if (addr >= base && addr < base + r.model_window.size()) {
            last_base = base;
            last_end = base + r.model_window.size();
            last = r.model.get();
            *offset = (uint32_t)(addr - base);
            return last;
        }
    }
    return nullptr;
}

// ---- DMA (the AES unit's descriptor lists): device addresses are the buffer's own
// addresses, split at 4 KiB pages unless merging is on; a model reaches them through
// host::dma_translate, which only knows live mappings.

struct DmaMapping {
    uintptr_t base;
    uint64_t size;
    uint32_t flags;
};

std::vector<DmaMapping> &dma_mappings() {
    static std::vector<DmaMapping> m;
    return m;
}

bool dma_merge = false;

}  // namespace

namespace host {

void install_model_region(uint32_t number, std::shared_ptr<IoRegion> model) {
    forget_last_hit();
    Region r;
    r.model_window.resize(model->size());
    r.model = std::move(model);
    regions()[number] = std::move(r);
}

void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable) {
    forget_last_hit();
    Region r;
    r.bytes = std::move(bytes);
    r.writable = writable;
    regions()[number] = std::move(r);
}

void fail_region_map(uint32_t number, bool fail) {
    if (fail) {
        failing().insert(number);
    } else {
        failing().erase(number);
    }
}

void clear_regions() {
    forget_last_hit();
    regions().clear();
    failing().clear();
}

void set_dma_merge(bool merge) {
    dma_merge = merge;
}

void *dma_translate(uint64_t paddr, uint64_t len, bool device_writes) {
    uint32_t need = device_writes ? DMA_FLAG_FROM_DEVICE : DMA_FLAG_TO_DEVICE;
    for (const DmaMapping &m : dma_mappings()) {
        if (paddr >= m.base && paddr + len <= m.base + m.size && (m.flags & need)) {
            return (void *)(uintptr_t)paddr;
        }
    }
    return nullptr;
}

}  // namespace host

namespace fake_regions {

std::vector<uint8_t> &memory(uint32_t number) {
    return regions()[number].bytes;
}

bool dma_mapped(const void *p) {
    return host::dma_translate((uintptr_t)p, 1, false) != nullptr ||
           host::dma_translate((uintptr_t)p, 1, true) != nullptr;
}

}  // namespace fake_regions

void *mmap(void *, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    if (!(flags & MMAP_IO_REGION) || failing().count((uint32_t)handle)) {
        return MMAP_FAILED;
    }
    auto it = regions().find((uint32_t)handle);
    if (it == regions().end()) {
        return MMAP_FAILED;
    }
    Region &r = it->second;
    auto &backing = r.model ? r.model_window : r.bytes;
    if ((uint64_t)offset + size > backing.size() || ((flags & MMAP_WRITE) && !r.writable)) {
        return MMAP_FAILED;
    }
    return backing.data() + offset;
}

int munmap(void *, uint32_t) {
    return 0;
}

uint32_t mmio_read32(uintptr_t addr) {
    uint32_t off = 0;
    if (auto *m = model_at(addr, &off)) {
        return m->logged_read32(off);
    }
    uint32_t v = 0;
    memcpy(&v, (const void *)addr, 4);
    return v;
}

void mmio_write32(uintptr_t addr, uint32_t value) {
    uint32_t off = 0;
    if (auto *m = model_at(addr, &off)) {
        m->logged_write32(off, value);
        return;
    }
    memcpy((void *)addr, &value, 4);
}

int dma_map(void *uaddr, uint32_t size, uint32_t flags, phys_range *out) {
    uintptr_t a = (uintptr_t)uaddr;
    uintptr_t end = a + size;
    int n = 0;
    while (a < end) {
        uintptr_t next = dma_merge ? end : std::min<uintptr_t>((a & ~(uintptr_t)4095) + 4096, end);
        if (n == DMA_MAX_RANGES || (n == 1 && !(flags & DMA_FLAG_MULTI_RANGE))) {
            return ERR_TOO_BIG;
        }
        out[n++] = {a, next - a};
        a = next;
    }
    dma_mappings().push_back({(uintptr_t)uaddr, size, flags});
    return n;
}

int dma_unmap(void *uaddr, uint32_t size, uint32_t) {
    auto &m = dma_mappings();
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it->base == (uintptr_t)uaddr && it->size == size) {
            m.erase(it);
            return 0;
        }
    }
    return ERR_INVALID;
}

int velka_gettime(uint32_t, uint32_t, int64_t *out_ns) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *out_ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return 0;
}

uint32_t velka_page_size(void) {
    return 4096;
}
