/*
 * Lends shared memory pages to channels and finds the free ones by the flags the ends keep in the
 * page itself. take() first searches the client's list for a page with both open flags at zero,
 * and otherwise makes a new one, which it maps and lists while there is room. Callers get
 * duplicated descriptors, so a listed page stays with the kernel. forget() and the destructor end
 * the kernel's mappings.
 */
#include "sim/kernel/chan_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim::kernel {
namespace {

// Pages kept per client of a port: as many channels as it usually holds open at once.
// Beyond them a channel gets a page of its own, as before.
constexpr size_t kMaxPerClient = 4;

host::UniqueFd new_page_fd() {
    host::UniqueFd fd(memfd_create("velka-chan", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // Sealed, or a program could shrink the page under the kernel's own mapping of it.
    if (!fd.valid() || ftruncate(fd.get(), 4096) != 0 ||
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return host::UniqueFd();
    }
    return fd;
}

host::UniqueFd dup_fd(const host::UniqueFd &fd) {
    return host::UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

bool fill(const host::UniqueFd &fd, uint64_t id, ChannelPage *out) {
    out->owner_fd = dup_fd(fd);
    out->client_fd = dup_fd(fd);
    out->id = id;
    return out->owner_fd.valid() && out->client_fd.valid();
}

}  // namespace

ChannelPages::~ChannelPages() {
    for (auto &[conn, list] : pages_) {
        for (Page &p : list) {
            unmap(p);
        }
    }
}

void ChannelPages::unmap(Page &p) {
    if (p.map != nullptr) {
        munmap(p.map, sizeof(host::ChannelShared));
        p.map = nullptr;
    }
}

bool ChannelPages::take(uint64_t conn, uint64_t *next_id, ChannelPage *out) {
    std::vector<Page> &list = pages_[conn];
    for (Page &p : list) {
        if (p.map->open[0].load() == 0 && p.map->open[1].load() == 0) {
            for (int side = 0; side < 2; side++) {
                // The fields are reset because the last channel's values would pass for the new
                // channel's state. The page goes out under its old id, by which the ends can
                // recognise it.
                p.map->retired[side].store(0);
                p.map->waiting[side].store(0);
                p.map->open[side].store(1);
            }
            return fill(p.fd, p.id, out);
        }
    }
    host::UniqueFd fd = new_page_fd();
    if (!fd.valid()) {
        return false;
    }
    uint64_t id = (*next_id)++;
    if (list.size() < kMaxPerClient) {
        void *map = mmap(nullptr, sizeof(host::ChannelShared), PROT_READ | PROT_WRITE, MAP_SHARED,
                         fd.get(), 0);
        if (map != MAP_FAILED) {
            Page p;
            p.map = static_cast<host::ChannelShared *>(map);
            // Marked open before the descriptors go out, or the next take() would see a free page
            // and give it to a second channel.
            p.map->open[0].store(1);
            p.map->open[1].store(1);
            p.id = id;
            p.fd = std::move(fd);
            list.push_back(std::move(p));
            return fill(list.back().fd, id, out);
        }
    }
    return fill(fd, id, out);
}

void ChannelPages::forget(uint64_t conn) {
    auto it = pages_.find(conn);
    if (it == pages_.end()) {
        return;
    }
    for (Page &p : it->second) {
        // Erasing a Page closes its descriptor but doesn't end the mapping, so this must come
        // before the erase.
        unmap(p);
    }
    pages_.erase(it);
}

}  // namespace sim::kernel
