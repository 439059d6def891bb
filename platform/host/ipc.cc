// Handles, channels, messages, handle sets and waits on Linux descriptors.
//
// A channel is a SOCK_SEQPACKET socket pair: one datagram per message, led by a
// FrameHeader, handles as SCM_RIGHTS. Queue accounting (a message holds a slot of the
// receiver's queue until the receiver retires it) lives in a page both ends share, so the
// hot path costs one sendmsg per send and one recvmsg per received message.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <velka/ipc.h>

#include "platform/host/chan_proto.h"
#include "platform/host/internal.h"

namespace host {
namespace {

// Free marks a closed handle number: its Entry stays in the table for reuse, and lookup treats it
// as absent.
enum class Kind : uint8_t { Free, Port, Channel, Set, Memory };

// One received message and the buffer it came in. It moves from spare to queue when pump reads a
// datagram, gets its id in get_msg and goes back to spare in retire_msg, so buffers are reused
// instead of allocated for each message.
struct Slot {
    std::vector<uint8_t> buf;  // header and payload
    size_t len = 0;            // payload bytes
    uint32_t id = 0;
    bool gotten = false;
    uint32_t handed = 0;  // the first `handed` handles became handles of this process
    uint32_t num_handles = 0;
    // Parallel arrays by handle index. given[i] is filled only for i < handed, and from then on
    // fds[i] belongs to that handle's table entry.
    int fds[kMaxMsgHandles];
    uint8_t kinds[kMaxMsgHandles];
    handle_t given[kMaxMsgHandles];
};

// One end of a channel. slots owns the Slot objects, while queue and spare only point at them; a
// slot is in one of the two, except while pump fills it.
struct ChannelState {
    uint32_t queue_len = 1;
    uint32_t max_size = 0;
    int side = 0;
    ChannelShared *shared = nullptr;
    // Messages sent so far. Less the peer's retired counter, it gives the messages in flight. Both
    // may wrap, as the unsigned difference stays right: sent 2 and retired 4294967295 give 3.
    uint32_t sent = 0;
    uint32_t next_id = 1;
    // Set by pump and never cleared: no more reads are tried, though messages already queued can
    // still be fetched.
    bool hup = false;
    bool unblocked = false;
    std::vector<Slot *> queue;  // received, in arrival order
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot *> spare;
};

// in_epoll is false while mask is 0: the member keeps its place in the set, but its descriptor is
// not registered.
struct Member {
    handle_t handle;
    uint32_t mask;
    void *cookie;
    bool in_epoll;
};

// gen counts the uses of this handle number, so that a waiter that let go of the lock can tell a
// reopened number from the handle it started with.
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

// Guards the table, the two lists below and what the entries hold. The helpers that touch entries
// expect it held; those that get the lock as an argument drop it around a blocking call.
std::mutex g_mu;
std::vector<std::unique_ptr<Entry>> g_entries(1);  // handle 0 is never used
std::vector<handle_t> g_free;
// Needed because a message already read from the socket no longer makes epoll report the channel.
// Entries may be stale; take_local_ready drops those without events.
std::vector<handle_t> g_ready;  // channels with events that need no system call

Entry *lookup(handle_t h) {
    if (h <= 0 || static_cast<size_t>(h) >= g_entries.size()) {
        return nullptr;
    }
    Entry *e = g_entries[h].get();
    return e->kind == Kind::Free ? nullptr : e;
}

Entry *lookup(handle_t h, Kind kind) {
    Entry *e = lookup(h);
    return e != nullptr && e->kind == kind ? e : nullptr;
}

// Sets kind, fd and gen and nothing else, so callers set the remaining fields their kind uses.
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

// Generation in the high half, handle in the low: handle 5 in generation 3 gives
// 0x0000000300000005. wait_set splits it again and ignores a key whose generation is out of date.
uint64_t epoll_key(handle_t h, const Entry &e) {
    return (static_cast<uint64_t>(e.gen) << 32) | static_cast<uint32_t>(h);
}

// --- channels ---------------------------------------------------------------------------

// Closes the descriptors that no read made handles of this process.
void close_slot_fds(Slot *s) {
    // Starts at handed since earlier descriptors belong to table entries: with 3 received and 1
    // handed over, only fds[1] and fds[2] are closed.
    for (uint32_t i = s->handed; i < s->num_handles; i++) {
        ::close(s->fds[i]);
    }
    s->num_handles = 0;
    s->handed = 0;
}

Slot *take_spare(ChannelState &c) {
    if (!c.spare.empty()) {
        Slot *s = c.spare.back();
        c.spare.pop_back();
        return s;
    }
    c.slots.push_back(std::make_unique<Slot>());
    Slot *s = c.slots.back().get();
    // Room for the largest message this channel takes; a longer datagram is cut by the kernel and
    // flagged MSG_TRUNC, which pump checks.
    s->buf.resize(sizeof(FrameHeader) + c.max_size);
    return s;
}

// Tells the peer that one of its queue slots is free. The counter must go up before waiting is
// read: wait_for_room writes waiting first and reads the counter second, so with sequentially
// consistent atomics at least one side sees the other's step.
void count_retired(int fd, ChannelState &c) {
    int peer = 1 - c.side;
    c.shared->retired[c.side].fetch_add(1);
    // The plain load spares the shared page a write in the common case of nobody waiting; the
    // exchange makes sure that one setting of the flag yields one wake frame.
    if (c.shared->waiting[peer].load() != 0 && c.shared->waiting[peer].exchange(0) != 0) {
        FrameHeader wake{};
        wake.type = kFrameWake;
        // A peer whose queue is stuffed loses its wake-up: only it suffers.
        ::send(fd, &wake, sizeof(wake), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

bool has_unread(const ChannelState &c) {
    for (const Slot *s : c.queue) {
        if (!s->gotten) {
            return true;
        }
    }
    return false;
}

uint32_t channel_events(const ChannelState &c) {
    uint32_t ev = EVT_NONE;
    if (has_unread(c)) {
        ev |= EVT_MSG;
    } else if (c.hup) {
        // Messages queued before the hang-up are reported first.
        ev |= EVT_HANGUP;
    }
    if (c.unblocked) {
        ev |= EVT_SEND_UNBLOCKED;
    }
    return ev;
}

void note_ready(handle_t h, const ChannelState &c) {
    if (channel_events(c) != EVT_NONE &&
        std::find(g_ready.begin(), g_ready.end(), h) == g_ready.end()) {
        g_ready.push_back(h);
    }
}

// Reads one datagram of the channel, if one is there. False when nothing changed. With a
// lock, waits for the datagram with the lock released (a wait without a time limit on one
// channel: one system call instead of poll and a read).
bool pump(handle_t h, Entry &e, std::unique_lock<std::mutex> *blocking = nullptr) {
    ChannelState &c = *e.chan;
    if (c.hup) {
        return false;
    }
    Slot *s = take_spare(c);
    iovec iov{s->buf.data(), s->buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // One place more than allowed, so that a message with 17 descriptors brings the extra one in
    // to be closed and refused.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxMsgHandles + 1))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    if (blocking != nullptr) {
        // Closing a handle while another thread waits on it is the caller's error, as
        // with any descriptor.
        int fd = e.fd;
        blocking->unlock();
        do {
            n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        int err = errno;
        blocking->lock();
        errno = err;
    } else {
        do {
            n = ::recvmsg(e.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.spare.push_back(s);
        return false;
    }
    // Zero bytes means end of stream, as a valid message has at least its 24-byte header. Errors
    // other than an empty socket end the channel the same way.
    if (n <= 0) {
        c.spare.push_back(s);
        c.hup = true;
        note_ready(h, c);
        return true;
    }
    uint32_t nfds = 0;
    bool extra_fds = false;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            if (nfds < kMaxMsgHandles) {
                // Recorded before the message is judged, as the kernel has already installed these
                // descriptors in this process: a refused message must still close them.
                s->fds[nfds++] = fd;
            } else {
                ::close(fd);
                extra_fds = true;
            }
        }
    }
    s->num_handles = nfds;
    s->handed = 0;
    FrameHeader hdr{};
    bool well_formed = static_cast<size_t>(n) >= sizeof(hdr) &&
                       (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && !extra_fds;
    if (well_formed) {
        std::memcpy(&hdr, s->buf.data(), sizeof(hdr));
        // The header's count must match the descriptors that came, and a wake frame may carry
        // none.
        well_formed = (hdr.type == kFrameData || hdr.type == kFrameWake) &&
                      hdr.num_handles == nfds && (hdr.type == kFrameData || nfds == 0);
    }
    // A wake frame was never counted in sent, so unlike a message it is not added to retired.
    if (well_formed && hdr.type == kFrameWake) {
        c.spare.push_back(s);
        c.unblocked = true;
        note_ready(h, c);
        return true;
    }
    if (!well_formed) {
        // A message we cannot take is dropped; it still frees the sender's queue slot.
        close_slot_fds(s);
        c.spare.push_back(s);
        count_retired(e.fd, c);
        return true;
    }
    for (uint32_t i = 0; i < nfds; i++) {
        s->kinds[i] = hdr.handle_kinds[i];
    }
    s->len = static_cast<size_t>(n) - sizeof(hdr);
    s->gotten = false;
    c.queue.push_back(s);
    note_ready(h, c);
    return true;
}

Slot *find_gotten(ChannelState &c, uint32_t id) {
    for (Slot *s : c.queue) {
        if (s->gotten && s->id == id) {
            return s;
        }
    }
    return nullptr;
}

// True when the other end of the channel is closed; costs a system call, so it is asked
// only where a full queue would otherwise hide the hang-up.
bool peer_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Arms the wake-up for a full queue. True: the caller reports ERR_BUSY and a wake-up comes.
bool wait_for_room(ChannelState &c) {
    ChannelShared &sh = *c.shared;
    // The flag goes up before the counter is read again; the other order could miss a retirement
    // in between and leave this side waiting with no wake-up on the way.
    sh.waiting[c.side].store(1);
    uint32_t in_flight = c.sent - sh.retired[1 - c.side].load();
    // With room again, the exchange settles who took the flag: 1 means this side withdrew it and
    // may send, 0 means the peer took it to send a wake frame, so the caller still waits.
    if (in_flight < c.queue_len && sh.waiting[c.side].exchange(0) != 0) {
        return false;  // room came meanwhile and nobody will send a wake-up
    }
    return true;
}

// Releases what the channel holds but not its socket, which close_handle closes. Handles that
// read_msg gave out live on as entries of their own.
void destroy_channel(Entry &e) {
    ChannelState &c = *e.chan;
    for (Slot *s : c.queue) {
        close_slot_fds(s);
    }
    if (c.shared != nullptr) {
        ::munmap(c.shared, sizeof(ChannelShared));
    }
    e.chan.reset();
}

// --- handle sets ------------------------------------------------------------------------

uint32_t epoll_events_for(uint32_t mask) {
    return mask != 0 ? (EPOLLIN | EPOLLRDHUP) : 0;
}

// Brings the registration in line with mask; the handle must be live. Going from one non-zero mask
// to another needs no system call, as the epoll bits are the same. A zero mask removes the
// descriptor altogether, since epoll reports EPOLLHUP and EPOLLERR even when no event is asked
// for.
int set_epoll(Entry &set, Member &m, uint32_t mask) {
    Entry *target = lookup(m.handle);
    bool want = mask != 0;
    if (want == m.in_epoll) {
        return 0;
    }
    if (want) {
        epoll_event ev{};
        ev.events = epoll_events_for(mask);
        ev.data.u64 = epoll_key(m.handle, *target);
        if (::epoll_ctl(set.fd, EPOLL_CTL_ADD, target->fd, &ev) != 0) {
            return ERR_NO_RESOURCES;
        }
    } else {
        ::epoll_ctl(set.fd, EPOLL_CTL_DEL, target->fd, nullptr);
    }
    m.in_epoll = want;
    return 0;
}

Member *find_member(Entry &set, handle_t h) {
    for (Member &m : set.members) {
        if (m.handle == h) {
            return &m;
        }
    }
    return nullptr;
}

// Works on the set's side only; the caller also takes the set out of the handle's own sets list.
// The handle must still have its open descriptor, since epoll finds the registration by it.
void remove_member(Entry &set, handle_t h) {
    Member *m = find_member(set, h);
    if (m == nullptr) {
        return;
    }
    if (m->in_epoll) {
        Entry *target = lookup(h);
        if (target != nullptr) {
            ::epoll_ctl(set.fd, EPOLL_CTL_DEL, target->fd, nullptr);
        }
    }
    set.members.erase(set.members.begin() + (m - set.members.data()));
}

// Events of a member after its descriptor became ready; may read one datagram.
uint32_t ready_events(handle_t h, Entry &e, uint32_t epoll_bits) {
    switch (e.kind) {
        case Kind::Port:
            if (epoll_bits & EPOLLIN) {
                return EVT_READY;
            }
            return (epoll_bits & (EPOLLHUP | EPOLLERR)) ? EVT_ERROR : EVT_NONE;
        case Kind::Channel:
            // Reads only when no message waits, so later messages stay in the socket until this
            // one is fetched. The result of pump doesn't matter: channel_events looks at the state
            // it leaves.
            if (!has_unread(*e.chan)) {
                pump(h, e);
            }
            return channel_events(*e.chan);
        default:
            return EVT_NONE;
    }
}

// Reports an event once: a send-unblocked wake-up is consumed when it is reported.
void consume_reported(Entry &e, uint32_t reported) {
    if (e.kind == Kind::Channel && (reported & EVT_SEND_UNBLOCKED)) {
        e.chan->unblocked = false;
    }
}

// A member of the set whose events are known without a system call.
bool take_local_ready(handle_t set_handle, Entry &set, wait_event *out) {
    for (size_t i = 0; i < g_ready.size(); i++) {
        handle_t h = g_ready[i];
        Entry *e = lookup(h, Kind::Channel);
        uint32_t ev = e != nullptr ? channel_events(*e->chan) : EVT_NONE;
        // Events may be gone since the handle was listed, for instance when get_msg fetched its
        // last message; such entries are dropped here. At i == 0 the decrement wraps and the
        // loop's increment brings it back to 0.
        if (ev == EVT_NONE) {
            g_ready.erase(g_ready.begin() + i);
            i--;
            continue;
        }
        if (std::find(e->sets.begin(), e->sets.end(), set_handle) == e->sets.end()) {
            continue;
        }
        Member *m = find_member(set, h);
        if (m == nullptr || (ev & m->mask) == 0) {
            continue;
        }
        out->handle = h;
        out->event = ev & m->mask;
        out->cookie = m->cookie;
        consume_reported(*e, out->event);
        // Rotate, so that one busy channel does not starve the others.
        g_ready.erase(g_ready.begin() + i);
        // EVT_MSG and EVT_HANGUP last until the state behind them changes, so the channel is
        // listed again at the back.
        if (channel_events(*e->chan) != EVT_NONE) {
            g_ready.push_back(h);
        }
        return true;
    }
    return false;
}

int64_t now_ms() {
    timespec ts{};
    // A monotonic clock, so that setting the system time neither shortens nor stretches a wait. 2
    // s and 500000000 ns give 2500.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left for poll/epoll_wait: -1 forever, 0 when the time is up.
int remaining_ms(int32_t timeout, int64_t deadline) {
    if (timeout == WAIT_FOREVER) {
        return -1;
    }
    int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

int wait_set(handle_t h, wait_event *out, int32_t timeout, int64_t deadline,
             std::unique_lock<std::mutex> &lock) {
    for (;;) {
        Entry *set = lookup(h, Kind::Set);
        if (set == nullptr) {
            return ERR_BAD_HANDLE;
        }
        // Checked before blocking, since epoll stays silent about messages already held in a
        // channel's queue.
        if (take_local_ready(h, *set, out)) {
            return 0;
        }
        int epfd = set->fd;
        int wait_ms = remaining_ms(timeout, deadline);
        lock.unlock();
        epoll_event ev{};
        int n = ::epoll_wait(epfd, &ev, 1, wait_ms);
        int err = errno;
        lock.lock();
        if (n < 0) {
            if (err == EINTR) {
                continue;
            }
            return ERR_GENERAL;
        }
        if (n == 0) {
            // Only a poll with nothing left to wait ends in ERR_TIME_LIMIT here. When a longer
            // wait runs out, the loop goes round again with 0 ms, so an event arriving at the last
            // moment is still found.
            if (wait_ms == 0) {
                return ERR_TIME_LIMIT;
            }
            continue;
        }
        set = lookup(h, Kind::Set);
        if (set == nullptr) {
            return ERR_BAD_HANDLE;
        }
        handle_t mh = static_cast<handle_t>(ev.data.u64 & 0xffffffffu);
        uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
        Entry *e = lookup(mh);
        Member *m = find_member(*set, mh);
        if (e == nullptr || e->gen != gen || m == nullptr) {
            continue;  // closed or removed meanwhile
        }
        uint32_t got = ready_events(mh, *e, ev.events) & m->mask;
        if (got != EVT_NONE) {
            out->handle = mh;
            out->event = got;
            out->cookie = m->cookie;
            consume_reported(*e, got);
            return 0;
        }
        if (wait_ms == 0) {
            return ERR_TIME_LIMIT;
        }
    }
}

int wait_single(handle_t h, wait_event *out, int32_t timeout, int64_t deadline,
                std::unique_lock<std::mutex> &lock) {
    for (;;) {
        Entry *e = lookup(h);
        if (e == nullptr) {
            return ERR_BAD_HANDLE;
        }
        if (e->kind != Kind::Port && e->kind != Kind::Channel) {
            return ERR_NOT_SUPPORTED;
        }
        if (e->kind == Kind::Channel) {
            uint32_t ev = channel_events(*e->chan);
            if (ev != EVT_NONE) {
                out->handle = h;
                out->event = ev;
                out->cookie = nullptr;
                consume_reported(*e, ev);
                return 0;
            }
        }
        // pump blocks in recvmsg itself, and the next round reports what it found. A timed wait
        // cannot do this and takes the poll path below.
        if (e->kind == Kind::Channel && timeout == WAIT_FOREVER) {
            pump(h, *e, &lock);
            continue;
        }
        pollfd p{e->fd, POLLIN, 0};
        uint32_t gen = e->gen;
        int wait_ms = remaining_ms(timeout, deadline);
        lock.unlock();
        int n = ::poll(&p, 1, wait_ms);
        int err = errno;
        lock.lock();
        if (n < 0) {
            if (err == EINTR) {
                continue;
            }
            return ERR_GENERAL;
        }
        e = lookup(h);
        // Without the generation check, a number closed and reused during the poll would report
        // another object's events to this waiter.
        if (e == nullptr || e->gen != gen) {
            return ERR_BAD_HANDLE;
        }
        if (n > 0) {
            uint32_t bits = 0;
            bits |= (p.revents & POLLIN) ? static_cast<uint32_t>(EPOLLIN) : 0u;
            bits |= (p.revents & POLLHUP) ? static_cast<uint32_t>(EPOLLHUP) : 0u;
            bits |= (p.revents & POLLERR) ? static_cast<uint32_t>(EPOLLERR) : 0u;
            uint32_t ev = ready_events(h, *e, bits);
            if (ev != EVT_NONE) {
                out->handle = h;
                out->event = ev;
                out->cookie = nullptr;
                consume_reported(*e, ev);
                return 0;
            }
        }
        if (wait_ms == 0) {
            return ERR_TIME_LIMIT;
        }
    }
}

}  // namespace

namespace internal {

int channel_from_fds(UniqueFd chan, UniqueFd shared, int side, uint32_t queue_len,
                     uint32_t max_size) {
    // Mapping an empty file succeeds, but touching the page would then raise SIGBUS, so the size
    // is checked first.
    struct stat st {};
    if (::fstat(shared.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ChannelShared))) {
        return ERR_GENERAL;
    }
    void *page =
        ::mmap(nullptr, sizeof(ChannelShared), PROT_READ | PROT_WRITE, MAP_SHARED, shared.get(), 0);
    if (page == MAP_FAILED) {
        return ERR_NO_MEM;
    }
    auto c = std::make_unique<ChannelState>();
    // Clamped so that at least one message of one byte fits: queue_len 0 becomes 1 and 20 becomes
    // 8, max_size 100000 becomes 65536.
    c->queue_len = std::clamp<uint32_t>(queue_len, 1, kMaxQueueLen);
    c->max_size = std::clamp<uint32_t>(max_size, 1, kMaxMsgSize);
    c->side = side;
    c->shared = static_cast<ChannelShared *>(page);
    std::lock_guard<std::mutex> lock(g_mu);
    handle_t h = add_entry(Kind::Channel, chan.release());
    g_entries[h]->chan = std::move(c);
    return h;
}

int port_from_fd(UniqueFd fd, uint32_t queue_len, uint32_t max_size) {
    std::lock_guard<std::mutex> lock(g_mu);
    handle_t h = add_entry(Kind::Port, fd.release());
    g_entries[h]->queue_len = queue_len;
    g_entries[h]->max_size = max_size;
    return h;
}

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

using host::Entry;
using host::Kind;

handle_t accept_channel(handle_t port, app_uuid *out_peer) {
    std::unique_lock<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(port, Kind::Port);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::AcceptRecord rec{};
    std::vector<host::UniqueFd> fds;
    bool truncated = false;
    ssize_t n = host::wire::recv_packet(e->fd, &rec, sizeof(rec), &fds, MSG_DONTWAIT, &truncated);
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
    // takes the same non-recursive mutex.
    uint32_t queue_len = e->queue_len;
    uint32_t max_size = e->max_size;
    lock.unlock();
    int h = host::internal::channel_from_fds(std::move(fds[0]), std::move(fds[1]), 1, queue_len,
                                             max_size);
    if (h >= 0 && out_peer != nullptr) {
        *out_peer = rec.peer;
    }
    return h;
}

int close_handle(handle_t handle) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(handle);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    // Membership is recorded on both sides, in the set's members and in the handle's sets, and
    // both must be undone. This runs before the descriptor is closed, as remove_member needs it
    // for epoll_ctl.
    for (handle_t s : e->sets) {
        Entry *set = host::lookup(s, Kind::Set);
        if (set != nullptr) {
            host::remove_member(*set, handle);
        }
    }
    e->sets.clear();
    // Closing a set: its members forget it. Their epoll registrations need no removal, as they end
    // with the epoll descriptor.
    if (e->kind == Kind::Set) {
        for (const host::Member &m : e->members) {
            Entry *member = host::lookup(m.handle);
            if (member != nullptr) {
                std::erase(member->sets, handle);
            }
        }
        e->members.clear();
    }
    if (e->kind == Kind::Channel) {
        host::destroy_channel(*e);
        // Keeps a later handle of the same number from inheriting a place in the ready list.
        std::erase(host::g_ready, handle);
    }
    ::close(e->fd);
    e->fd = -1;
    e->kind = Kind::Free;
    host::g_free.push_back(handle);
    return 0;
}

handle_t create_handle_set(void) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return ERR_NO_RESOURCES;
    }
    std::lock_guard<std::mutex> lock(host::g_mu);
    return host::add_entry(Kind::Set, fd);
}

int update_handle_set(handle_t set, uint32_t op, wait_event *evt) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *s = host::lookup(set, Kind::Set);
    if (s == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (evt == nullptr) {
        return ERR_BAD_ARGS;
    }
    handle_t h = evt->handle;
    Entry *target = host::lookup(h);
    if (target == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::Member *m = host::find_member(*s, h);
    switch (op) {
        case HSET_ADD: {
            if (target->kind != Kind::Port && target->kind != Kind::Channel) {
                return ERR_NOT_SUPPORTED;
            }
            if (m != nullptr) {
                return ERR_ALREADY_EXISTS;
            }
            // Added with mask 0 first, so that a failed registration can be undone by dropping the
            // last element; the mask and the link back from the handle follow only on success.
            s->members.push_back({h, 0, evt->cookie, false});
            int rc = host::set_epoll(*s, s->members.back(), evt->event);
            if (rc != 0) {
                s->members.pop_back();
                return rc;
            }
            s->members.back().mask = evt->event;
            target->sets.push_back(set);
            return 0;
        }
        case HSET_DEL:
            if (m == nullptr) {
                return ERR_NOT_FOUND;
            }
            host::remove_member(*s, h);
            std::erase(target->sets, set);
            return 0;
        case HSET_MOD: {
            if (m == nullptr) {
                return ERR_NOT_FOUND;
            }
            // Mask and cookie change only after epoll agreed, so a failure leaves the member as it
            // was. A mask of 0 silences the member without removing it.
            int rc = host::set_epoll(*s, *m, evt->event);
            if (rc != 0) {
                return rc;
            }
            m->mask = evt->event;
            m->cookie = evt->cookie;
            return 0;
        }
        default:
            return ERR_BAD_ARGS;
    }
}

int wait_handle(handle_t handle, wait_event *out, int32_t timeout_ms) {
    if (out == nullptr || timeout_ms < WAIT_FOREVER) {
        return ERR_BAD_ARGS;
    }
    int64_t deadline = timeout_ms == WAIT_FOREVER ? 0 : host::now_ms() + timeout_ms;
    std::unique_lock<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(handle);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (e->kind == Kind::Set) {
        // note_event_loop runs without g_mu. wait_set looks the handle up afresh, so a close in
        // this gap gives ERR_BAD_HANDLE.
        lock.unlock();
        host::internal::note_event_loop();
        lock.lock();
        return host::wait_set(handle, out, timeout_ms, deadline, lock);
    }
    return host::wait_single(handle, out, timeout_ms, deadline, lock);
}

int get_msg(handle_t chan, pending_msg_info *out) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (out == nullptr) {
        return ERR_BAD_ARGS;
    }
    host::ChannelState &c = *e->chan;
    // Wake frames and dropped datagrams make pump return true without leaving a message, so it is
    // called until a message is there, the socket is empty or the channel has hung up.
    while (!host::has_unread(c) && host::pump(chan, *e)) {
    }
    for (host::Slot *s : c.queue) {
        if (!s->gotten) {
            // The message stays in the queue, still taking one of the sender's slots, until
            // retire_msg is called with this id.
            s->gotten = true;
            s->id = c.next_id++;
            // After 4294967295 the counter wraps to 0, which is skipped, so no message has id 0.
            if (c.next_id == 0) {
                c.next_id = 1;
            }
            out->len = s->len;
            out->msg_id = s->id;
            out->num_handles = s->num_handles;
            return 0;
        }
    }
    // Reached only with no unread message left, so a closing peer's last messages are delivered
    // before ERR_CHANNEL_CLOSED.
    return c.hup ? ERR_CHANNEL_CLOSED : ERR_NO_MSG;
}

// A message can be read several times and from any offset up to its length; offset == len copies
// nothing. With 10 payload bytes, offset 4 and buffers of 4 and 8 bytes, the copies are 4 and 2
// and the result is 6.
int read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, msg_desc *msg) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::Slot *s = host::find_gotten(*e->chan, msg_id);
    if (s == nullptr || msg == nullptr || (msg->num_iov > 0 && msg->iov == nullptr) ||
        (msg->num_handles > 0 && msg->handles == nullptr)) {
        return ERR_BAD_ARGS;
    }
    if (offset > s->len) {
        return ERR_BAD_ARGS;
    }
    const uint8_t *src = s->buf.data() + sizeof(host::FrameHeader) + offset;
    size_t left = s->len - offset;
    size_t copied = 0;
    for (uint32_t i = 0; i < msg->num_iov && left > 0; i++) {
        iov_entry &v = msg->iov[i];
        if (v.base == nullptr || v.len == 0) {
            continue;
        }
        size_t n = std::min(v.len, left);
        std::memcpy(v.base, src + copied, n);
        copied += n;
        left -= n;
    }
    // Only the handles the reader has room for become its handles; the rest stay with the
    // message and are closed when it is retired.
    uint32_t wanted = std::min(msg->num_handles, s->num_handles);
    // handed remembers what earlier reads converted, so no descriptor gets two handles. For a
    // message with 3 handles, a read with room for 1 makes one, and a later read with room for 3
    // makes the other two and returns the first again.
    for (; s->handed < wanted; s->handed++) {
        uint32_t i = s->handed;
        handle_t h = host::add_entry(Kind::Memory, s->fds[i]);
        host::g_entries[h]->writable = s->kinds[i] == host::kXferMemoryWrite;
        s->given[i] = h;
    }
    for (uint32_t i = 0; i < msg->num_handles; i++) {
        msg->handles[i] = i < s->handed ? s->given[i] : NO_HANDLE;
    }
    return static_cast<int>(copied);
}

int retire_msg(handle_t chan, uint32_t msg_id) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::ChannelState &c = *e->chan;
    host::Slot *s = host::find_gotten(c, msg_id);
    if (s == nullptr) {
        return ERR_BAD_ARGS;
    }
    host::close_slot_fds(s);
    std::erase(c.queue, s);
    c.spare.push_back(s);
    host::count_retired(e->fd, c);
    return 0;
}

int send_msg(handle_t chan, msg_desc *msg) {
    std::lock_guard<std::mutex> lock(host::g_mu);
    Entry *e = host::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (msg == nullptr || (msg->num_iov > 0 && msg->iov == nullptr) ||
        (msg->num_handles > 0 && msg->handles == nullptr)) {
        return ERR_BAD_ARGS;
    }
    host::ChannelState &c = *e->chan;
    if (msg->num_handles > host::kMaxMsgHandles) {
        return ERR_TOO_BIG;
    }
    size_t total = 0;
    for (uint32_t i = 0; i < msg->num_iov; i++) {
        if (msg->iov[i].base == nullptr && msg->iov[i].len != 0) {
            return ERR_BAD_ARGS;
        }
        total += msg->iov[i].len;
        if (total > c.max_size) {
            return ERR_TOO_BIG;
        }
    }
    host::FrameHeader hdr{};
    hdr.type = host::kFrameData;
    hdr.num_handles = msg->num_handles;
    int fds[host::kMaxMsgHandles];
    // Only memory handles travel. The kernel duplicates their descriptors for the receiver, so the
    // sender's handles stay open and remain its own to close.
    for (uint32_t i = 0; i < msg->num_handles; i++) {
        Entry *he = host::lookup(msg->handles[i]);
        if (he == nullptr) {
            return ERR_BAD_HANDLE;
        }
        if (he->kind != Kind::Memory) {
            return ERR_NOT_SUPPORTED;
        }
        fds[i] = he->fd;
        hdr.handle_kinds[i] = he->writable ? host::kXferMemoryWrite : host::kXferMemoryRead;
    }
    if (c.hup) {
        return ERR_CHANNEL_CLOSED;
    }
    if (c.sent - c.shared->retired[1 - c.side].load() >= c.queue_len) {
        // A reader that hung up never retires what it holds.
        if (host::peer_closed(e->fd)) {
            return ERR_CHANNEL_CLOSED;
        }
        if (host::wait_for_room(c)) {
            return ERR_BUSY;
        }
    }
    constexpr uint32_t kInline = 16;
    iovec inline_iov[kInline];
    std::vector<iovec> big;
    iovec *iov = inline_iov;
    // One place goes to the header, so up to 15 buffers fit the array on the stack, and 16 or more
    // use the vector.
    if (msg->num_iov + 1 > kInline) {
        big.resize(msg->num_iov + 1);
        iov = big.data();
    }
    iov[0] = {&hdr, sizeof(hdr)};
    for (uint32_t i = 0; i < msg->num_iov; i++) {
        iov[i + 1] = {msg->iov[i].base, msg->iov[i].len};
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = msg->num_iov + 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * host::kMaxMsgHandles)];
    if (msg->num_handles > 0) {
        mh.msg_control = control;
        // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too
        // small for a header.
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * msg->num_handles);
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * msg->num_handles);
        std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * msg->num_handles);
    }
    ssize_t n;
    do {
        n = ::sendmsg(e->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        switch (errno) {
            case EAGAIN:
                c.shared->waiting[c.side].store(1);
                return ERR_BUSY;
            case EPIPE:
            case ECONNRESET:
            case ENOTCONN:
                return ERR_CHANNEL_CLOSED;
            case EMSGSIZE:
                return ERR_TOO_BIG;
            case ENOBUFS:
            case ENOMEM:
                return ERR_NO_MEM;
            default:
                return ERR_GENERAL;
        }
    }
    // Counted only after the kernel took the datagram; a failed send must not use up queue room
    // that no retirement would give back.
    c.sent++;
    return static_cast<int>(total);
}
