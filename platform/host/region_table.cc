// The region table, the register dispatch and the DMA mappings (see region_table.h).
//
// A model region's mapping is a reserved PROT_NONE range: only mmio_read32 and
// mmio_write32 reach it, and they hand the access to the model by offset. Every other
// address that mmio touches is ordinary memory.
#include "platform/host/region_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <velka/mem.h>
#include <velka/mmio.h>

namespace host {
namespace {

// --- Model windows ----------------------------------------------------------------------

// Read without a lock on the register path. A window's fields are written before its base
// is published; the table only grows, and a removed window's slot is used again.
struct Window {
    std::atomic<uintptr_t> base{0};
    std::atomic<uintptr_t> end{0};
    IoRegion *model = nullptr;
    uintptr_t region_base = 0;  // where offset 0 of the model would be
    uintptr_t last_word = 0;    // of the model's registers; past it accesses do nothing
};
constexpr size_t kMaxWindows = 256;
Window g_windows[kMaxWindows];
std::atomic<size_t> g_window_count{0};

bool in_window(const Window &w, uintptr_t addr) {
    return addr >= w.base.load(std::memory_order_acquire) &&
           addr < w.end.load(std::memory_order_relaxed);
}

// Polls hit one window millions of times in a row, so the last hit is tried first. It
// starts on a window that holds no address.
Window g_no_window;
std::atomic<Window *> g_last_hit{&g_no_window};

[[gnu::noinline]] Window *scan_windows(uintptr_t addr) {
    size_t n = g_window_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        if (in_window(g_windows[i], addr)) {
            g_last_hit.store(&g_windows[i], std::memory_order_relaxed);
            return &g_windows[i];
        }
    }
    return nullptr;
}

inline Window *find_window(uintptr_t addr) {
    Window *last = g_last_hit.load(std::memory_order_relaxed);
    return in_window(*last, addr) ? last : scan_windows(addr);
}

bool add_window(uintptr_t base, uint64_t len, IoRegion *model, uint32_t offset) {
    size_t n = g_window_count.load();
    for (size_t i = 0; i <= n && i < kMaxWindows; i++) {
        Window &w = g_windows[i];
        if (i < n && w.end.load() != 0) {
            continue;
        }
        w.model = model;
        w.region_base = base - offset;
        uint32_t size = model->size();
        w.last_word = size >= 4 ? w.region_base + size - 4 : 0;
        w.end.store(base + len, std::memory_order_relaxed);
        w.base.store(base, std::memory_order_release);
        if (i == n) {
            g_window_count.store(n + 1, std::memory_order_release);
        }
        return true;
    }
    return false;
}

void remove_window(uintptr_t base) {
    size_t n = g_window_count.load();
    for (size_t i = 0; i < n; i++) {
        Window &w = g_windows[i];
        if (w.base.load() == base && w.end.load() != 0) {
            w.base.store(UINTPTR_MAX, std::memory_order_release);
            w.end.store(0);
        }
    }
}

// Whether a word access at addr in window w reaches the model's registers.
bool in_model(const Window &w, uintptr_t addr) {
    return addr <= w.last_word;
}

// --- Regions and mappings ---------------------------------------------------------------

struct Region {
    uint32_t size = 0;
    bool writable = true;
    std::shared_ptr<IoRegion> model;  // or plain memory:
    std::shared_ptr<RegionMemory> memory;
};

struct Mapping {
    uintptr_t base;
    uint64_t len;                     // page-rounded
    std::optional<uint32_t> region;   // none for a memory handle
    std::shared_ptr<IoRegion> model;  // a window onto it, or
    std::shared_ptr<RegionMemory> memory;
};

std::mutex g_mu;
std::map<uint32_t, Region> g_regions;
std::set<uint32_t> g_failing;  // fail switches, also for regions installed later
std::vector<Mapping> g_mappings;

void *map_model(const std::shared_ptr<IoRegion> &model, uint64_t len, uint32_t offset) {
    void *p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return MMAP_FAILED;
    }
    if (!add_window(reinterpret_cast<uintptr_t>(p), len, model.get(), offset)) {
        ::munmap(p, len);
        return MMAP_FAILED;
    }
    return p;
}

void end_mapping(const Mapping &m) {
    if (m.model) {
        remove_window(m.base);
        ::munmap(reinterpret_cast<void *>(m.base), m.len);
    } else {
        m.memory->unmap(reinterpret_cast<void *>(m.base), m.len);
    }
}

// A region that goes away takes its mappings with it: no window is left on a model the
// table no longer holds. Called with g_mu held; all regions when number is empty.
void end_region_mappings(std::optional<uint32_t> number) {
    auto ends = [&](const Mapping &m) {
        return m.region.has_value() && (!number || *m.region == *number);
    };
    for (const Mapping &m : g_mappings) {
        if (ends(m)) {
            end_mapping(m);
        }
    }
    g_mappings.erase(std::remove_if(g_mappings.begin(), g_mappings.end(), ends), g_mappings.end());
}

void put_region(uint32_t number, Region r) {
    std::lock_guard<std::mutex> lock(g_mu);
    end_region_mappings(number);
    g_regions[number] = std::move(r);
}

// --- DMA --------------------------------------------------------------------------------

// Device addresses start above 4 GiB, so that drivers must carry the high word.
constexpr uint64_t kDmaBase = 0x9'0000'0000ull;

struct DmaRange {
    uint64_t paddr;
    uint64_t len;
    uintptr_t host;
};

struct DmaMapping {
    uintptr_t uaddr;
    uint32_t size;
    uint32_t flags;
    std::vector<DmaRange> ranges;  // ascending device addresses
};

std::mutex g_dma_mu;
std::vector<DmaMapping> g_dma;
uint64_t g_dma_next = kDmaBase;
bool g_dma_merge = false;

// Device ranges for [start, start + size), which spans pages pages: one contiguous run,
// or every page on a device page of its own with a gap after it, as scattered physical
// pages would be. Called with g_dma_mu held.
std::vector<DmaRange> dma_ranges(uintptr_t start, uint32_t size, uint64_t pages, bool contiguous) {
    std::vector<DmaRange> ranges;
    uint64_t page_offset = start & (kPage - 1);
    if (contiguous) {
        uint64_t base = g_dma_next;
        g_dma_next += (pages + 1) * kPage;
        ranges.push_back({base + page_offset, size, start});
        return ranges;
    }
    ranges.reserve(pages);
    uintptr_t host_addr = start;
    uint64_t left = size;
    for (uint64_t i = 0; i < pages; i++) {
        uint64_t dev_page = g_dma_next;
        g_dma_next += 2 * kPage;
        uint64_t in_page = i == 0 ? page_offset : 0;
        uint64_t len = std::min<uint64_t>(left, kPage - in_page);
        ranges.push_back({dev_page + in_page, len, host_addr});
        host_addr += len;
        left -= len;
    }
    return ranges;
}

}  // namespace

void install_model_region(uint32_t number, std::shared_ptr<IoRegion> model) {
    Region r;
    r.size = model ? model->size() : 0;
    r.model = std::move(model);
    put_region(number, std::move(r));
}

void install_region_memory(uint32_t number, uint32_t size, bool writable,
                           std::shared_ptr<RegionMemory> memory) {
    Region r;
    r.size = size;
    r.writable = writable;
    r.memory = std::move(memory);
    put_region(number, std::move(r));
}

std::shared_ptr<RegionMemory> region_memory(uint32_t number) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_regions.find(number);
    return it != g_regions.end() ? it->second.memory : nullptr;
}

void fail_region_map(uint32_t number, bool fail) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (fail) {
        g_failing.insert(number);
    } else {
        g_failing.erase(number);
    }
}

void clear_regions() {
    std::lock_guard<std::mutex> lock(g_mu);
    end_region_mappings(std::nullopt);
    g_regions.clear();
    g_failing.clear();
}

// The write-first hint is accepted everywhere; only a memory handle's mapping acts on it.
bool mmap_request_valid(uint32_t size, uint32_t flags) {
    return size != 0 && (flags & MMAP_READ) != 0 &&
           (flags & ~(MMAP_READ | MMAP_WRITE | MMAP_IO_REGION | MMAP_HINT_WRITE_FIRST)) == 0;
}

void *map_io_region(uint32_t number, uint32_t size, uint32_t flags, uint32_t offset) {
    if (!mmap_request_valid(size, flags)) {
        return MMAP_FAILED;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_regions.find(number);
    if (it == g_regions.end() || g_failing.count(number) != 0) {
        return MMAP_FAILED;
    }
    const Region &r = it->second;
    bool write = (flags & MMAP_WRITE) != 0;
    if ((offset % kPage) != 0 || offset > r.size || size > r.size - offset ||
        (write && !r.writable) || (!r.model && !r.memory)) {
        return MMAP_FAILED;
    }
    uint64_t len = page_round_up(size);
    void *p = r.model ? map_model(r.model, len, offset) : r.memory->map(offset, len, write);
    if (p == MMAP_FAILED) {
        return MMAP_FAILED;
    }
    g_mappings.push_back({reinterpret_cast<uintptr_t>(p), len, number, r.model, r.memory});
    return p;
}

void add_mapping(void *p, uint64_t len, std::shared_ptr<RegionMemory> memory) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_mappings.push_back(
        {reinterpret_cast<uintptr_t>(p), len, std::nullopt, nullptr, std::move(memory)});
}

void set_dma_merge(bool merge) {
    std::lock_guard<std::mutex> lock(g_dma_mu);
    g_dma_merge = merge;
}

void *dma_translate(uint64_t paddr, uint64_t len, bool device_writes) {
    std::lock_guard<std::mutex> lock(g_dma_mu);
    uint32_t need = device_writes ? DMA_FLAG_FROM_DEVICE : DMA_FLAG_TO_DEVICE;
    for (const DmaMapping &m : g_dma) {
        if ((m.flags & need) == 0) {
            continue;
        }
        for (const DmaRange &r : m.ranges) {
            if (paddr >= r.paddr && paddr - r.paddr <= r.len && len <= r.len - (paddr - r.paddr)) {
                return reinterpret_cast<void *>(r.host + (paddr - r.paddr));
            }
        }
    }
    return nullptr;
}

bool dma_covers(uintptr_t addr) {
    std::lock_guard<std::mutex> lock(g_dma_mu);
    for (const DmaMapping &m : g_dma) {
        if (addr >= m.uaddr && addr - m.uaddr < m.size) {
            return true;
        }
    }
    return false;
}

}  // namespace host

int munmap(void *uaddr, uint32_t size) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    uintptr_t base = reinterpret_cast<uintptr_t>(uaddr);
    for (size_t i = 0; i < host::g_mappings.size(); i++) {
        const host::Mapping &m = host::g_mappings[i];
        if (m.base != base) {
            continue;
        }
        if (size == 0 || host::page_round_up(size) != m.len) {
            return ERR_BAD_ARGS;
        }
        host::end_mapping(m);
        host::g_mappings.erase(host::g_mappings.begin() + i);
        return 0;
    }
    return ERR_BAD_ARGS;
}

uint32_t mmio_read32(uintptr_t addr) {
    host::Window *w = host::find_window(addr);
    if (w == nullptr) {
        return *reinterpret_cast<volatile uint32_t *>(addr);
    }
    if (!host::in_model(*w, addr)) {
        return 0;
    }
    return w->model->logged_read32(static_cast<uint32_t>(addr - w->region_base));
}

void mmio_write32(uintptr_t addr, uint32_t value) {
    host::Window *w = host::find_window(addr);
    if (w == nullptr) {
        *reinterpret_cast<volatile uint32_t *>(addr) = value;
        return;
    }
    if (host::in_model(*w, addr)) {
        w->model->logged_write32(static_cast<uint32_t>(addr - w->region_base), value);
    }
}

int dma_map(void *uaddr, uint32_t size, uint32_t flags, phys_range *out) {
    uint32_t dir = flags & (DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE);
    if (uaddr == nullptr || size == 0 || out == nullptr || dir == 0 ||
        (flags & ~(DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_RANGE)) != 0) {
        return ERR_BAD_ARGS;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(uaddr);
    if (start > UINTPTR_MAX - size) {
        return ERR_BAD_ARGS;
    }
    uintptr_t first_page = start & ~(host::kPage - 1);
    uintptr_t last_page = (start + size - 1) & ~(host::kPage - 1);
    uint64_t pages = (last_page - first_page) / host::kPage + 1;

    std::lock_guard<std::mutex> lock(host::g_dma_mu);
    // A single-range mapping always gets one contiguous run.
    bool contiguous = host::g_dma_merge || (flags & DMA_FLAG_MULTI_RANGE) == 0;
    if (!contiguous && pages > DMA_MAX_RANGES) {
        return ERR_TOO_BIG;
    }
    host::DmaMapping m{start, size, flags, host::dma_ranges(start, size, pages, contiguous)};
    for (size_t i = 0; i < m.ranges.size(); i++) {
        out[i].paddr = m.ranges[i].paddr;
        out[i].size = m.ranges[i].len;
    }
    int count = static_cast<int>(m.ranges.size());
    host::g_dma.push_back(std::move(m));
    return count;
}

int dma_unmap(void *uaddr, uint32_t size, uint32_t flags) {
    (void)flags;
    std::lock_guard<std::mutex> lock(host::g_dma_mu);
    uintptr_t start = reinterpret_cast<uintptr_t>(uaddr);
    for (size_t i = host::g_dma.size(); i-- > 0;) {
        if (host::g_dma[i].uaddr == start && host::g_dma[i].size == size) {
            host::g_dma.erase(host::g_dma.begin() + i);
            return 0;
        }
    }
    return ERR_BAD_ARGS;
}

uint32_t velka_page_size(void) {
    return static_cast<uint32_t>(host::kPage);
}
