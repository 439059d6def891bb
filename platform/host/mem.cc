// What the host backend adds to the region table (region_table.h): memory regions in
// memfds (so that two mappings alias), file regions mapped shared, mappings of received
// memory handles, mmap, and the region table a launched program gets from the kernel.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <velka/mem.h>

#include "platform/host/internal.h"
#include "platform/host/region_table.h"

namespace host {
namespace {

// A memfd or a file, mapped shared so that every mapping of the region sees one set of
// bytes (and a file region sees changes to the file).
class FdMemory : public RegionMemory {
public:
    explicit FdMemory(UniqueFd fd) : fd_(std::move(fd)) {}

    void *map(uint32_t offset, uint64_t len, bool write) override {
        int prot = PROT_READ | (write ? PROT_WRITE : 0);
        void *p = ::mmap(nullptr, len, prot, MAP_SHARED, fd_.get(), offset);
        return p == MAP_FAILED ? MMAP_FAILED : p;
    }
    void unmap(void *p, uint64_t len) override {
        ::munmap(p, len);
    }

private:
    UniqueFd fd_;
};

// How a memory handle's mapping ends; the handle table keeps the descriptor.
const std::shared_ptr<RegionMemory> &handle_pages() {
    static const std::shared_ptr<RegionMemory> pages = std::make_shared<FdMemory>(UniqueFd());
    return pages;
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

std::shared_ptr<RegionMemory> memfd_memory(const void *bytes, size_t len, uint64_t size) {
    return std::make_shared<FdMemory>(UniqueFd(make_memfd("velka-region", bytes, len, size)));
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
    // A writable mapping whose pages are written before they are read (a device's output
    // buffer) is populated at once: first writes fault one page at a time, where one
    // populating call maps them all. A buffer read first (an engine working in place) is
    // left to its faults: a read fault maps a batch of pages, and populating page by page up
    // front costs more than the faults it saves.
    bool write_first = (flags & MMAP_WRITE) && (flags & MMAP_HINT_WRITE_FIRST);
    int populate = write_first ? MAP_POPULATE : 0;
    void *p = ::mmap(nullptr, len, prot, MAP_SHARED | populate, fd, offset);
    if (p == MAP_FAILED) {
        return MMAP_FAILED;
    }
    add_mapping(p, len, handle_pages());
    return p;
}

}  // namespace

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

void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable) {
    install_region_memory(number, static_cast<uint32_t>(bytes.size()), writable,
                          memfd_memory(bytes.data(), bytes.size(), bytes.size()));
}

// A file that can't be read gives a region whose every map fails.
void install_file_region(uint32_t number, const std::string &path, uint32_t size, bool writable) {
    std::shared_ptr<RegionMemory> memory;
    UniqueFd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "velka-host: can't open region %u file %s\n", number, path.c_str());
    } else if (static_cast<uint64_t>(st.st_size) < page_round_up(size)) {
        // A mapping past the end of a file faults: a short writable file grows with zeros,
        // a short read-only image is read into memory of the region's size.
        if (writable && ::ftruncate(fd.get(), static_cast<off_t>(page_round_up(size))) == 0) {
            memory = std::make_shared<FdMemory>(std::move(fd));
        } else {
            std::vector<uint8_t> bytes(std::min<uint64_t>(st.st_size, size));
            if (::pread(fd.get(), bytes.data(), bytes.size(), 0) ==
                static_cast<ssize_t>(bytes.size())) {
                memory = memfd_memory(bytes.data(), bytes.size(), size);
            }
        }
    } else {
        memory = std::make_shared<FdMemory>(std::move(fd));
    }
    install_region_memory(number, size, writable, std::move(memory));
}

}  // namespace host

void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    (void)uaddr;
    if (!host::mmap_request_valid(size, flags)) {
        return MMAP_FAILED;
    }
    if (flags & MMAP_IO_REGION) {
        host::internal::launch_info();  // a launched program's regions come with the launch
        return host::map_io_region(static_cast<uint32_t>(handle), size, flags, offset);
    }
    return host::map_memory_handle(handle, size, flags, offset);
}
