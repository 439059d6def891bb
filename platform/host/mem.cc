// I/O regions, memory handles, register access and DMA mappings.
//
// A region is plain memory (a memfd, so that two mappings alias), a file mapped shared, or
// a device model. A model region is a reserved PROT_NONE range: only mmio_read32 and
// mmio_write32 reach it, and they hand the access to the model by offset. Every other
// address that mmio touches is ordinary memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <velka/mem.h>
#include <velka/mmio.h>

#include "platform/host/host_regions.h"
#include "platform/host/internal.h"

namespace host {
namespace {

constexpr uint64_t kPage = 4096;

uint64_t page_round_up(uint64_t n) {
    return (n + kPage - 1) & ~(kPage - 1);
}

struct Region {
    uint32_t size = 0;
    bool writable = true;
    bool fail_map = false;
    std::shared_ptr<IoRegion> model;
    UniqueFd fd;  // memory and file regions
};

std::mutex g_mu;
std::map<uint32_t, Region> g_regions;
std::map<uint32_t, bool> g_fail_pending;  // fail switches set before the region exists

struct Mapping {
    uintptr_t base;
    uint64_t len;  // page-rounded
    bool model;
};
std::vector<Mapping> g_mappings;

// Model windows, read without a lock on the register path. A window's fields are written
// before its end is published; the table only grows.
struct Window {
    std::atomic<uintptr_t> base{0};
    std::atomic<uintptr_t> end{0};
    IoRegion *model = nullptr;
    uint32_t offset = 0;  // region offset of base
};
constexpr size_t kMaxWindows = 256;
Window g_windows[kMaxWindows];
std::atomic<size_t> g_window_count{0};

Window *find_window(uintptr_t addr) {
    size_t n = g_window_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        Window &w = g_windows[i];
        if (addr >= w.base.load(std::memory_order_acquire) &&
            addr < w.end.load(std::memory_order_relaxed)) {
            return &w;
        }
    }
    return nullptr;
}

bool add_window(uintptr_t base, uint64_t len, IoRegion *model, uint32_t offset) {
    size_t n = g_window_count.load();
    for (size_t i = 0; i <= n && i < kMaxWindows; i++) {
        Window &w = g_windows[i];
        if (i < n && w.end.load() != 0) {
            continue;
        }
        w.model = model;
        w.offset = offset;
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

int make_memfd(const char *name, const void *bytes, size_t len, uint64_t size) {
    int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (::ftruncate(fd, static_cast<off_t>(page_round_up(std::max<uint64_t>(size, 1)))) != 0 ||
        (len > 0 && ::pwrite(fd, bytes, len, 0) != static_cast<ssize_t>(len))) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return fd;
}

void put_region(uint32_t number, Region r) {
    auto pending = g_fail_pending.find(number);
    if (pending != g_fail_pending.end()) {
        r.fail_map = pending->second;
    }
    g_regions[number] = std::move(r);
}

void *map_region(uint32_t number, uint64_t size, uint32_t flags, uint32_t offset) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_regions.find(number);
    if (it == g_regions.end()) {
        return MMAP_FAILED;
    }
    Region &r = it->second;
    if (r.fail_map || (offset % kPage) != 0 || offset > r.size || size > r.size - offset ||
        ((flags & MMAP_WRITE) && !r.writable)) {
        return MMAP_FAILED;
    }
    uint64_t len = page_round_up(size);
    void *p;
    if (r.model) {
        p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            return MMAP_FAILED;
        }
        if (!add_window(reinterpret_cast<uintptr_t>(p), len, r.model.get(), offset)) {
            ::munmap(p, len);
            return MMAP_FAILED;
        }
    } else {
        int prot = PROT_READ | ((flags & MMAP_WRITE) ? PROT_WRITE : 0);
        p = ::mmap(nullptr, len, prot, MAP_SHARED, r.fd.get(), offset);
        if (p == MAP_FAILED) {
            return MMAP_FAILED;
        }
    }
    g_mappings.push_back({reinterpret_cast<uintptr_t>(p), len, r.model != nullptr});
    return p;
}

// A received memory object is mapped only within its size, with the rights it came with,
// and only when it is sealed against shrinking: the sender can't pull pages away under us.
void *map_memory_handle(handle_t h, uint64_t size, uint32_t flags, uint32_t offset) {
    int fd = -1;
    bool writable = false;
    if (!internal::memory_handle(h, &fd, &writable)) {
        return MMAP_FAILED;
    }
    if ((flags & MMAP_WRITE) && !writable) {
        return MMAP_FAILED;
    }
    int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0 || (offset % kPage) != 0 ||
        offset > static_cast<uint64_t>(st.st_size) ||
        size > static_cast<uint64_t>(st.st_size) - offset) {
        return MMAP_FAILED;
    }
    uint64_t len = page_round_up(size);
    int prot = PROT_READ | ((flags & MMAP_WRITE) ? PROT_WRITE : 0);
    // A writable mapping is populated at once: a device's DMA (the AES engine's output)
    // writes pages before anything reads them, and first writes fault one page at a time,
    // where one populating call maps them all.
    int populate = (flags & MMAP_WRITE) ? MAP_POPULATE : 0;
    void *p = ::mmap(nullptr, len, prot, MAP_SHARED | populate, fd, offset);
    if (p == MAP_FAILED) {
        return MMAP_FAILED;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_mappings.push_back({reinterpret_cast<uintptr_t>(p), len, false});
    return p;
}

// --- DMA --------------------------------------------------------------------------------

// Fake device addresses start above 4 GiB, so that drivers must carry the high word.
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

}  // namespace

void set_dma_merge(bool merge) {
    std::lock_guard<std::mutex> lock(g_dma_mu);
    g_dma_merge = merge;
}

namespace internal {

void install_launch_regions(const nlohmann::json &info) {
    auto regions = info.find("regions");
    if (regions == info.end() || !regions->is_array()) {
        return;
    }
    IoRegionEnv env;
    env.program = info.value("program", std::string());
    env.run_dir = info.value("run_dir", std::string());
    env.state_dir = info.value("state_dir", std::string());
    env.power_off = power_off_device;
    for (const auto &r : *regions) {
        uint32_t number = r.value("number", 0u);
        uint32_t size = r.value("size", 0u);
        bool writable = r.value("writable", true);
        std::string type = r.value("type", std::string());
        if (type == "model") {
            std::string name = r.value("model", std::string());
            IoRegionFactory factory = find_region_model(name);
            if (factory == nullptr) {
                std::fprintf(stderr, "velka-host: no device model \"%s\" for region %u\n",
                             name.c_str(), number);
                continue;
            }
            env.region = number;
            std::shared_ptr<IoRegion> model =
                factory(r.value("settings", nlohmann::json::object()), env);
            if (!model) {
                std::fprintf(stderr, "velka-host: device model \"%s\" refused region %u\n",
                             name.c_str(), number);
                continue;
            }
            install_model_region(number, std::move(model));
        } else if (type == "file") {
            install_file_region(number, r.value("path", std::string()), size, writable);
        } else {
            install_memory_region(number, std::vector<uint8_t>(size, 0), writable);
        }
        if (r.value("map_fail", false)) {
            fail_region_map(number, true);
        }
    }
}

}  // namespace internal

void install_model_region(uint32_t number, std::shared_ptr<IoRegion> model) {
    Region r;
    r.size = model ? model->size() : 0;
    r.model = std::move(model);
    std::lock_guard<std::mutex> lock(g_mu);
    put_region(number, std::move(r));
}

void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable) {
    Region r;
    r.size = static_cast<uint32_t>(bytes.size());
    r.writable = writable;
    r.fd.reset(make_memfd("velka-region", bytes.data(), bytes.size(), bytes.size()));
    std::lock_guard<std::mutex> lock(g_mu);
    put_region(number, std::move(r));
}

void install_file_region(uint32_t number, const std::string &path, uint32_t size, bool writable) {
    Region r;
    r.size = size;
    r.writable = writable;
    UniqueFd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "velka-host: can't open region %u file %s\n", number, path.c_str());
        r.fail_map = true;
    } else if (static_cast<uint64_t>(st.st_size) < page_round_up(size)) {
        // A mapping past the end of a file faults: a short writable file grows with zeros,
        // a short read-only image is read into memory of the region's size.
        if (writable && ::ftruncate(fd.get(), static_cast<off_t>(page_round_up(size))) == 0) {
            r.fd = std::move(fd);
        } else {
            std::vector<uint8_t> bytes(std::min<uint64_t>(st.st_size, size));
            if (::pread(fd.get(), bytes.data(), bytes.size(), 0) !=
                static_cast<ssize_t>(bytes.size())) {
                r.fail_map = true;
            }
            r.fd.reset(make_memfd("velka-region", bytes.data(), bytes.size(), size));
        }
    } else {
        r.fd = std::move(fd);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    put_region(number, std::move(r));
}

void fail_region_map(uint32_t number, bool fail) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_fail_pending[number] = fail;
    auto it = g_regions.find(number);
    if (it != g_regions.end()) {
        it->second.fail_map = fail;
    }
}

void clear_regions() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_regions.clear();
    g_fail_pending.clear();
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

}  // namespace host

void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    (void)uaddr;
    if (size == 0 || (flags & MMAP_READ) == 0 ||
        (flags & ~(MMAP_READ | MMAP_WRITE | MMAP_IO_REGION)) != 0) {
        return MMAP_FAILED;
    }
    if (flags & MMAP_IO_REGION) {
        host::internal::launch_info();  // a launched program's regions come with the launch
        return host::map_region(static_cast<uint32_t>(handle), size, flags, offset);
    }
    return host::map_memory_handle(handle, size, flags, offset);
}

int munmap(void *uaddr, uint32_t size) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    uintptr_t base = reinterpret_cast<uintptr_t>(uaddr);
    for (size_t i = 0; i < host::g_mappings.size(); i++) {
        host::Mapping m = host::g_mappings[i];
        if (m.base != base) {
            continue;
        }
        if (size == 0 || host::page_round_up(size) != m.len) {
            return ERR_BAD_ARGS;
        }
        if (m.model) {
            host::remove_window(m.base);
        }
        ::munmap(uaddr, static_cast<size_t>(m.len));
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
    uint64_t off = addr - w->base.load(std::memory_order_relaxed) + w->offset;
    if (off + 4 > w->model->size()) {
        return 0;
    }
    return w->model->logged_read32(static_cast<uint32_t>(off));
}

void mmio_write32(uintptr_t addr, uint32_t value) {
    host::Window *w = host::find_window(addr);
    if (w == nullptr) {
        *reinterpret_cast<volatile uint32_t *>(addr) = value;
        return;
    }
    uint64_t off = addr - w->base.load(std::memory_order_relaxed) + w->offset;
    if (off + 4 > w->model->size()) {
        return;
    }
    w->model->logged_write32(static_cast<uint32_t>(off), value);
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
    bool multi = (flags & DMA_FLAG_MULTI_RANGE) != 0;

    std::lock_guard<std::mutex> lock(host::g_dma_mu);
    // Without merging, every page lands on a device page of its own with a gap after it,
    // as scattered physical pages would. A single-range mapping gets one contiguous run.
    bool contiguous = host::g_dma_merge || !multi;
    uint64_t needed = contiguous ? 1 : pages;
    if (needed > DMA_MAX_RANGES) {
        return ERR_TOO_BIG;
    }
    host::DmaMapping m{start, size, flags, {}};
    m.ranges.reserve(needed);
    uint64_t page_offset = start - first_page;
    if (contiguous) {
        uint64_t base = host::g_dma_next;
        host::g_dma_next += (pages + 1) * host::kPage;
        m.ranges.push_back({base + page_offset, size, start});
    } else {
        uintptr_t host_addr = start;
        uint64_t left = size;
        for (uint64_t i = 0; i < pages; i++) {
            uint64_t dev_page = host::g_dma_next;
            host::g_dma_next += 2 * host::kPage;
            uint64_t in_page = i == 0 ? page_offset : 0;
            uint64_t len = std::min<uint64_t>(left, host::kPage - in_page);
            m.ranges.push_back({dev_page + in_page, len, host_addr});
            host_addr += len;
            left -= len;
        }
    }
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
