// The shared pages of a port's channels, per client connection: a page whose two ends
// have both let go (see ChannelShared::open) goes to the next channel between the same
// client and the port's owner, so that connecting costs no new memfd and neither end a new
// mapping. The page never reaches a third process.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/host/chan_proto.h"
#include "platform/host/wire.h"

namespace sim::kernel {

// A channel's page: a descriptor for each end and the number the ends know it by.
struct ChannelPage {
    host::UniqueFd owner_fd;
    host::UniqueFd client_fd;
    uint64_t id = 0;
};

class ChannelPages {
public:
    ChannelPages() = default;
    ChannelPages(const ChannelPages &) = delete;
    ChannelPages &operator=(const ChannelPages &) = delete;
    ~ChannelPages();

    // A page for a new channel of client conn, numbered from *next_id when it is new.
    // False when no page can be made.
    bool take(uint64_t conn, uint64_t *next_id, ChannelPage *out);
    // The client's connection is gone: its pages are no longer handed out.
    void forget(uint64_t conn);

private:
    struct Page {
        host::UniqueFd fd;
        host::ChannelShared *map = nullptr;
        uint64_t id = 0;
    };
    static void unmap(Page &p);
    std::map<uint64_t, std::vector<Page>> pages_;  // client conn -> its pages
};

}  // namespace sim::kernel
