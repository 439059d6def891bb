// I/O regions, memory handles, register access and DMA mappings.
//
// A region is plain memory (a memfd, so that two mappings alias), a file mapped shared, or
// a device model. A model region is a reserved PROT_NONE range: only mmio_read32 and
// mmio_write32 reach it, and they hand the access to the model by offset. Every other
// address that mmio touches is ordinary memory.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    std::shared_ptr<sim::DeviceModel> model;
    UniqueFd fd;  // memory and file regions
};

std::mutex g_mu;
std::map<uint32_t, Region> g_regions;
std::map<uint32_t, bool> g_fail_pending;  // fail switches set before the region exists

// The memory object behind a mapping of a received memory handle. Inode numbers of memory
// objects come from a counter that may wrap; with the birth time, a parked mapping can't
// be taken for a later object of the same number.
struct ObjectKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t btime_sec = 0;
    uint32_t btime_nsec = 0;
    uint32_t offset = 0;
    bool operator==(const ObjectKey &) const = default;
};

struct Mapping {
    uintptr_t base;
    uint64_t len;  // page-rounded
    bool model;
    bool object = false;  // a memory handle's mapping, parked by munmap
    ObjectKey key{};
    int prot = 0;
    int pkey = -1;  // its protection key, once it has been parked (see shut_parked)
};
std::vector<Mapping> g_mappings;

// A client tends to send the same buffer with every request, and a fresh mapping of a
// large one costs a page fault per few pages and a page-table teardown at munmap, more
// than the work done on it. So munmap parks a memory handle's mapping instead: the range
// is shut (any access faults, as after an unmap) and stays reserved, and the next mmap of
// the same object, offset and length takes it back, with the rights of that call and its
// pages still in place. Every check of mmap runs first, as for a fresh mapping. A parked
// mapping keeps its object alive, so few are kept and the oldest goes first.
constexpr size_t kMaxParked = 8;
constexpr uint64_t kMaxParkedBytes = 16u << 20;
std::vector<Mapping> g_parked;  // oldest first
uint64_t g_parked_bytes = 0;

// Shutting a range with mprotect walks its page table twice a request, which costs about
// a tenth of a 255-page request. A mapping with a protection key of its own is shut and
// opened by a write of the thread's key rights register instead; the key is put on its
// pages once, at its first park. Key rights belong to a thread, and a Velka program has
// one: keys serve only the thread that took the first one; elsewhere (and without key
// support) mprotect shuts the range.
std::atomic<pthread_t> g_pkey_thread{};
std::atomic<bool> g_pkey_thread_set{false};

bool on_pkey_thread() {
    bool expected = false;
    if (g_pkey_thread_set.compare_exchange_strong(expected, true)) {
        g_pkey_thread.store(pthread_self());
        return true;
    }
    return pthread_equal(g_pkey_thread.load(), pthread_self()) != 0;
}

void release_parked(const Mapping &m) {
    ::munmap(reinterpret_cast<void *>(m.base), m.len);
    if (m.pkey >= 0) {
        pkey_free(m.pkey);
    }
}

bool shut_parked(Mapping *m) {
    void *p = reinterpret_cast<void *>(m->base);
    if (m->pkey < 0 && on_pkey_thread()) {
        int pkey = pkey_alloc(0, 0);
        if (pkey >= 0 && pkey_mprotect(p, m->len, m->prot, pkey) != 0) {
            pkey_free(pkey);
            pkey = -1;
        }
        m->pkey = pkey;
    }
    if (m->pkey >= 0) {
        return pkey_set(m->pkey, PKEY_DISABLE_ACCESS) == 0;
    }
    return ::mprotect(p, m->len, PROT_NONE) == 0;
}

bool open_parked(Mapping *m, int prot) {
    void *p = reinterpret_cast<void *>(m->base);
    if (m->pkey < 0) {
        return ::mprotect(p, m->len, prot) == 0;
    }
    if (!on_pkey_thread() || (prot != m->prot && pkey_mprotect(p, m->len, prot, m->pkey) != 0)) {
        return false;
    }
    return pkey_set(m->pkey, 0) == 0;
}

// Takes a parked mapping of key and len back with prot: false when there is none.
bool unpark(const ObjectKey &key, uint64_t len, int prot, Mapping *out) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = std::find_if(g_parked.begin(), g_parked.end(),
                               [&](const Mapping &m) { return m.key == key && m.len == len; });
        if (it == g_parked.end()) {
            return false;
        }
        *out = *it;
        g_parked.erase(it);
        g_parked_bytes -= out->len;
    }
    // Opening fails e.g. for write asked of a mapping made from a read-only descriptor.
    if (!open_parked(out, prot)) {
        release_parked(*out);
        return false;
    }
    out->prot = prot;
    return true;
}

// Parks an unmapped memory handle's mapping; called with g_mu held.
void park(Mapping m) {
    if (m.len > kMaxParkedBytes || !shut_parked(&m)) {
        release_parked(m);
        return;
    }
    g_parked.push_back(m);
    g_parked_bytes += m.len;
    while (g_parked.size() > kMaxParked || g_parked_bytes > kMaxParkedBytes) {
        release_parked(g_parked.front());
        g_parked_bytes -= g_parked.front().len;
        g_parked.erase(g_parked.begin());
    }
}

// Model windows, read without a lock on the register path. A window's fields are written
// before its end is published; the table only grows.
struct Window {
    std::atomic<uintptr_t> base{0};
    std::atomic<uintptr_t> end{0};
    sim::DeviceModel *model = nullptr;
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

bool add_window(uintptr_t base, uint64_t len, sim::DeviceModel *model, uint32_t offset) {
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
    struct statx st {};
    if (seals < 0 || !(seals & F_SEAL_SHRINK) ||
        ::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_INO | STATX_BTIME, &st) != 0 ||
        (st.stx_mask & STATX_SIZE) == 0 || (offset % kPage) != 0 || offset > st.stx_size ||
        size > st.stx_size - offset) {
        return MMAP_FAILED;
    }
    uint64_t len = page_round_up(size);
    int prot = PROT_READ | ((flags & MMAP_WRITE) ? PROT_WRITE : 0);
    ObjectKey key{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec,
                  st.stx_btime.tv_nsec, offset};
    bool reusable = (st.stx_mask & (STATX_INO | STATX_BTIME)) == (STATX_INO | STATX_BTIME);
    // A write seal added since the mapping was parked refuses writing, as mmap would.
    bool write_sealed = (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0;
    Mapping m{};
    if (!reusable || ((prot & PROT_WRITE) && write_sealed) || !unpark(key, len, prot, &m)) {
        void *p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, offset);
        if (p == MAP_FAILED) {
            return MMAP_FAILED;
        }
        m = {reinterpret_cast<uintptr_t>(p), len, false, reusable, key, prot, -1};
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_mappings.push_back(m);
    return reinterpret_cast<void *>(m.base);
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
    sim::ModelEnv env;
    env.program = info.value("program", std::string());
    env.run_dir = info.value("run_dir", std::string());
    env.state_dir = info.value("state_dir", std::string());
    for (const auto &r : *regions) {
        uint32_t number = r.value("number", 0u);
        uint32_t size = r.value("size", 0u);
        bool writable = r.value("writable", true);
        std::string type = r.value("type", std::string());
        if (type == "model") {
            std::string name = r.value("model", std::string());
            sim::ModelFactory factory = sim::find_model(name);
            if (factory == nullptr) {
                std::fprintf(stderr, "velka-host: no device model \"%s\" for region %u\n",
                             name.c_str(), number);
                continue;
            }
            env.region = number;
            std::shared_ptr<sim::DeviceModel> model =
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

void install_model_region(uint32_t number, std::shared_ptr<sim::DeviceModel> model) {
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
        host::g_mappings.erase(host::g_mappings.begin() + i);
        if (m.object) {
            host::park(m);
        } else {
            ::munmap(uaddr, static_cast<size_t>(m.len));
        }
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
