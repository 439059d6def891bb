#include "platform/host/chan_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace host::ipc {
namespace {

// Idle mappings kept: pages of channels this process opens again and again.
constexpr size_t kMaxIdle = 8;

struct Mapping {
    ChannelShared *page;
    dev_t dev;
    ino_t ino;
    uint64_t page_id;
    uint32_t users;
    uint64_t last_use;
};

std::mutex g_pages_mu;
std::vector<Mapping> g_pages;
uint64_t g_clock = 0;

void drop_idle_beyond_limit() {
    size_t idle = std::count_if(g_pages.begin(), g_pages.end(),
                                [](const Mapping &m) { return m.users == 0; });
    while (idle > kMaxIdle) {
        auto oldest = g_pages.end();
        for (auto it = g_pages.begin(); it != g_pages.end(); ++it) {
            if (it->users == 0 && (oldest == g_pages.end() || it->last_use < oldest->last_use)) {
                oldest = it;
            }
        }
        ::munmap(oldest->page, sizeof(ChannelShared));
        g_pages.erase(oldest);
        idle--;
    }
}

}  // namespace

ChannelShared *map_channel_page(const UniqueFd &fd, uint64_t page_id) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ChannelShared))) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_pages_mu);
    // The same file (a kept mapping holds it, so its number is not reused) and the same
    // number from the kernel.
    for (Mapping &m : g_pages) {
        if (m.dev == st.st_dev && m.ino == st.st_ino && m.page_id == page_id) {
            m.users++;
            m.last_use = ++g_clock;
            return m.page;
        }
    }
    // Populated at once: the first message touches it anyway, and a fault costs more.
    void *page = ::mmap(nullptr, sizeof(ChannelShared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    auto *shared = static_cast<ChannelShared *>(page);
    g_pages.push_back({shared, st.st_dev, st.st_ino, page_id, 1, ++g_clock});
    return shared;
}

void release_channel_page(ChannelShared *page, int side) {
    page->open[side].store(0);
    std::lock_guard<std::mutex> lock(g_pages_mu);
    for (Mapping &m : g_pages) {
        if (m.page == page) {
            m.users--;
            break;
        }
    }
    drop_idle_beyond_limit();
}

}  // namespace host::ipc
