// The handle table and the kernel calls that make handles: ports and channels from the
// kernel's descriptors, accepted channels, memory objects. close_handle is in close.cc,
// above the message and wait code it calls.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <velka/ipc.h>

#include "platform/host/chan_pages.h"
#include "platform/host/chan_proto.h"
#include "platform/host/handle_table.h"
#include "platform/host/internal.h"

namespace host {
namespace ipc {

std::mutex g_mu;
// Each Entry sits behind its own pointer, so an Entry * stays good when the vector grows. Index 0
// holds an empty Free entry, which makes 1 the first handle given out.
std::vector<std::unique_ptr<Entry>> g_entries(1);  // handle 0 is never used
std::vector<handle_t> g_free;
std::vector<handle_t> g_ready;  // channels with events that need no system call

// The caller holds g_mu. The number freed last is reused first, and gen goes up so that two uses
// of a number can be told apart. Fields other than kind, fd and gen are left as they are, so the
// caller fills in what its kind needs.
handle_t add_entry(Kind kind, int fd) {
    handle_t h;
    if (!g_free.empty()) {
        h = g_free.back();
        g_free.pop_back();
    } else {
        h = static_cast<handle_t>(g_entries.size());
        g_entries.push_back(std::make_unique<Entry>());
    }
    Entry *e = g_entries[h].get();
    e->kind = kind;
    e->fd = fd;
    e->gen++;
    return h;
}

}  // namespace ipc

using ipc::add_entry;
using ipc::ChannelState;
using ipc::Entry;
using ipc::g_entries;
using ipc::g_mu;
using ipc::Kind;
using ipc::lookup;

namespace internal {

// Maps the page before an entry exists, so a failed map returns with nothing in the table and chan
// still holding its descriptor.
int channel_from_fds(UniqueFd chan, UniqueFd shared, int side, uint32_t queue_len,
                     uint32_t max_size, uint64_t page_id) {
    ChannelShared *page = ipc::map_channel_page(shared, page_id);
    if (page == nullptr) {
        return ERR_NO_MEM;
    }
    auto c = std::make_unique<ChannelState>();
    // Limits out of range are pulled in rather than refused: a queue_len of 0 becomes 1 and 20
    // becomes 8.
    c->queue_len = std::clamp<uint32_t>(queue_len, 1, kMaxQueueLen);
    c->max_size = std::clamp<uint32_t>(max_size, 1, kMaxMsgSize);
    c->side = side;
    c->shared = page;
    std::lock_guard<std::mutex> lock(g_mu);
    handle_t h = add_entry(Kind::Channel, chan.release());
    g_entries[h]->chan = std::move(c);
    return h;
}

// Keeps the limits as given; channel_from_fds clamps them for each channel accepted here.
int port_from_fd(UniqueFd fd, uint32_t queue_len, uint32_t max_size) {
    std::lock_guard<std::mutex> lock(g_mu);
    handle_t h = add_entry(Kind::Port, fd.release());
    g_entries[h]->queue_len = queue_len;
    g_entries[h]->max_size = max_size;
    return h;
}

// The entry still owns *fd, so the number holds only until the handle is closed.
bool memory_handle(int h, int *fd, bool *writable) {
    std::lock_guard<std::mutex> lock(g_mu);
    Entry *e = lookup(h, Kind::Memory);
    if (e == nullptr) {
        return false;
    }
    *fd = e->fd;
    *writable = e->writable;
    return true;
}

}  // namespace internal

int memory_handle_from_fd(int fd, bool writable) {
    if (fd < 0) {
        return ERR_BAD_ARGS;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    handle_t h = add_entry(Kind::Memory, fd);
    g_entries[h]->writable = writable;
    return h;
}

int handle_fd(int handle) {
    std::lock_guard<std::mutex> lock(g_mu);
    Entry *e = lookup(handle);
    return e != nullptr ? e->fd : -1;
}

}  // namespace host

using host::ipc::Entry;
using host::ipc::Kind;

handle_t accept_channel(handle_t port, app_uuid *out_peer) {
    std::unique_lock<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(port, Kind::Port);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::AcceptRecord rec{};
    std::vector<host::UniqueFd> fds;
    bool truncated = false;
    ssize_t n = host::wire::recv_packet(e->fd, &rec, sizeof(rec), &fds, MSG_DONTWAIT, &truncated);
    // recv_packet gives a negative errno, so an empty queue can be told apart from a port that is
    // gone.
    if (n < 0 && (n == -EAGAIN || n == -EWOULDBLOCK)) {
        return ERR_NO_MSG;
    }
    if (n <= 0) {
        return ERR_CHANNEL_CLOSED;
    }
    if (truncated || n != sizeof(rec) || rec.magic != host::kAcceptMagic || fds.size() != 2) {
        return ERR_GENERAL;
    }
    // Copied while the entry is still locked. The lock then has to go, because channel_from_fds
    // takes g_mu itself and a std::mutex locked twice by one thread would deadlock.
    uint32_t queue_len = e->queue_len;
    uint32_t max_size = e->max_size;
    lock.unlock();
    int h = host::internal::channel_from_fds(std::move(fds[0]), std::move(fds[1]), 1, queue_len,
                                             max_size, rec.page_id);
    if (h >= 0 && out_peer != nullptr) {
        *out_peer = rec.peer;
    }
    return h;
}
