// The per-process handle table of the kernel calls: what each handle_t names (a port, a
// channel with its received messages, a handle set, a memory object) and its descriptor.
// Shared by the handle, message and wait code of the host library; not for outside use.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <velka/types.h>

#include "platform/host/chan_proto.h"

namespace host::ipc {

enum class Kind : uint8_t { Free, Port, Channel, Set, Memory };

struct Slot {
    std::vector<uint8_t> buf;  // header and payload
    size_t len = 0;            // payload bytes
    uint32_t id = 0;
    bool gotten = false;
    uint32_t handed = 0;  // the first `handed` handles became handles of this process
    uint32_t num_handles = 0;
    int fds[kMaxMsgHandles];
    uint8_t kinds[kMaxMsgHandles];
    handle_t given[kMaxMsgHandles];
};

struct ChannelState {
    uint32_t queue_len = 1;
    uint32_t max_size = 0;
    int side = 0;
    ChannelShared *shared = nullptr;
    uint32_t sent = 0;
    uint32_t next_id = 1;
    bool hup = false;
    bool unblocked = false;
    std::vector<Slot *> queue;  // received, in arrival order
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot *> spare;
};

struct Member {
    handle_t handle;
    uint32_t mask;
    void *cookie;
    bool in_epoll;
};

struct Entry {
    Kind kind = Kind::Free;
    uint32_t gen = 0;
    int fd = -1;
    uint32_t queue_len = 0;  // ports: what their channels get
    uint32_t max_size = 0;
    bool writable = false;  // memory
    std::unique_ptr<ChannelState> chan;
    std::vector<Member> members;  // sets
    std::vector<handle_t> sets;   // the sets holding this handle
};

// Guards the table and every entry in it. A kernel call holds it throughout, except while
// it blocks in a system call.
extern std::mutex g_mu;
extern std::vector<std::unique_ptr<Entry>> g_entries;  // handle 0 is never used
extern std::vector<handle_t> g_free;
extern std::vector<handle_t> g_ready;  // channels with events that need no system call

// Runs a system call that may block with the table unlocked; errno survives the relock.
template <typename Call>
auto unlocked(std::unique_lock<std::mutex> &lock, Call call) {
    lock.unlock();
    auto result = call();
    int err = errno;
    lock.lock();
    errno = err;
    return result;
}

inline Entry *lookup(handle_t h) {
    if (h <= 0 || static_cast<size_t>(h) >= g_entries.size()) {
        return nullptr;
    }
    Entry *e = g_entries[h].get();
    return e->kind == Kind::Free ? nullptr : e;
}

inline Entry *lookup(handle_t h, Kind kind) {
    Entry *e = lookup(h);
    return e != nullptr && e->kind == kind ? e : nullptr;
}

// A new entry of that kind owning fd; reuses a closed handle number.
handle_t add_entry(Kind kind, int fd);

// What a handle set's epoll registration carries: a closed and reused handle number does
// not match its old registration.
inline uint64_t epoll_key(handle_t h, const Entry &e) {
    return (static_cast<uint64_t>(e.gen) << 32) | static_cast<uint32_t>(h);
}

}  // namespace host::ipc
