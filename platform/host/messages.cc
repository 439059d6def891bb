// Messages on channels.
//
// A channel is a SOCK_SEQPACKET socket pair: one datagram per message, led by a
// FrameHeader, handles as SCM_RIGHTS. Queue accounting (a message holds a slot of the
// receiver's queue until the receiver retires it) lives in a page both ends share, so the
// hot path costs one sendmsg per send and one recvmsg per received message.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <velka/ipc.h>

#include "platform/host/chan_pages.h"
#include "platform/host/chan_proto.h"
#include "platform/host/channel_info.h"
#include "platform/host/handle_table.h"
#include "platform/host/messages.h"

namespace host::ipc {
namespace {

// Closes the descriptors that no read made handles of this process.
void close_slot_fds(Slot *s) {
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
    s->buf.resize(sizeof(FrameHeader) + c.max_size);
    return s;
}

void count_retired(int fd, ChannelState &c) {
    int peer = 1 - c.side;
    c.shared->retired[c.side].fetch_add(1);
    if (c.shared->waiting[peer].load() != 0 && c.shared->waiting[peer].exchange(0) != 0) {
        FrameHeader wake{};
        wake.type = kFrameWake;
        // A peer whose queue is stuffed loses its wake-up: only it suffers.
        ::send(fd, &wake, sizeof(wake), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void note_ready(handle_t h, const ChannelState &c) {
    if (channel_events(c) != EVT_NONE &&
        std::find(g_ready.begin(), g_ready.end(), h) == g_ready.end()) {
        g_ready.push_back(h);
    }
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
    sh.waiting[c.side].store(1);
    uint32_t in_flight = c.sent - sh.retired[1 - c.side].load();
    if (in_flight < c.queue_len && sh.waiting[c.side].exchange(0) != 0) {
        return false;  // room came meanwhile and nobody will send a wake-up
    }
    return true;
}

}  // namespace

bool pump(handle_t h, Entry &e, std::unique_lock<std::mutex> *blocking) {
    ChannelState &c = *e.chan;
    if (c.hup) {
        return false;
    }
    Slot *s = take_spare(c);
    iovec iov{s->buf.data(), s->buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxMsgHandles + 1))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    auto receive = [&msg](int fd, int flags) {
        ssize_t got;
        do {
            got = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        return got;
    };
    ssize_t n;
    if (blocking != nullptr) {
        // Closing a handle while another thread waits on it is the caller's error, as
        // with any descriptor.
        int fd = e.fd;
        n = unlocked(*blocking, [&] { return receive(fd, 0); });
    } else {
        n = receive(e.fd, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.spare.push_back(s);
        return false;
    }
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
        well_formed = (hdr.type == kFrameData || hdr.type == kFrameWake) &&
                      hdr.num_handles == nfds && (hdr.type == kFrameData || nfds == 0);
    }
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

void destroy_channel(Entry &e) {
    // The socket is shut down, not only closed: another descriptor of this end may outlive
    // ours (the kernel's copy of a client's end, which it closes only after handing the end
    // over; a forked child's), and while one does a plain close leaves the channel open, so
    // the other side would see a full queue as busy and a send succeed into nothing. After
    // shutdown every later send of the other side fails as closed, at once.
    ::shutdown(e.fd, SHUT_RDWR);
    ChannelState &c = *e.chan;
    for (Slot *s : c.queue) {
        close_slot_fds(s);
    }
    if (c.shared != nullptr) {
        release_channel_page(c.shared, c.side);
    }
    e.chan.reset();
}

}  // namespace host::ipc

using host::ipc::Entry;
using host::ipc::Kind;

int get_msg(handle_t chan, pending_msg_info *out) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (out == nullptr) {
        return ERR_BAD_ARGS;
    }
    host::ipc::ChannelState &c = *e->chan;
    while (!host::ipc::has_unread(c) && host::ipc::pump(chan, *e)) {
    }
    for (host::ipc::Slot *s : c.queue) {
        if (!s->gotten) {
            s->gotten = true;
            s->id = c.next_id++;
            if (c.next_id == 0) {
                c.next_id = 1;
            }
            out->len = s->len;
            out->msg_id = s->id;
            out->num_handles = s->num_handles;
            return 0;
        }
    }
    return c.hup ? ERR_CHANNEL_CLOSED : ERR_NO_MSG;
}

int read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, msg_desc *msg) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::ipc::Slot *s = host::ipc::find_gotten(*e->chan, msg_id);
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
    for (; s->handed < wanted; s->handed++) {
        uint32_t i = s->handed;
        handle_t h = host::ipc::add_entry(Kind::Memory, s->fds[i]);
        host::ipc::g_entries[h]->writable = s->kinds[i] == host::kXferMemoryWrite;
        s->given[i] = h;
    }
    for (uint32_t i = 0; i < msg->num_handles; i++) {
        msg->handles[i] = i < s->handed ? s->given[i] : NO_HANDLE;
    }
    return static_cast<int>(copied);
}

int retire_msg(handle_t chan, uint32_t msg_id) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::ipc::ChannelState &c = *e->chan;
    host::ipc::Slot *s = host::ipc::find_gotten(c, msg_id);
    if (s == nullptr) {
        return ERR_BAD_ARGS;
    }
    host::ipc::close_slot_fds(s);
    std::erase(c.queue, s);
    c.spare.push_back(s);
    host::ipc::count_retired(e->fd, c);
    return 0;
}

namespace host {

int channel_peer_retired(int chan) {
    std::lock_guard<std::mutex> lock(ipc::g_mu);
    ipc::Entry *e = ipc::lookup(chan, ipc::Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    const ipc::ChannelState &c = *e->chan;
    return static_cast<int>(c.shared->retired[1 - c.side].load() & INT32_MAX);
}

}  // namespace host

int send_msg(handle_t chan, msg_desc *msg) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(chan, Kind::Channel);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (msg == nullptr || (msg->num_iov > 0 && msg->iov == nullptr) ||
        (msg->num_handles > 0 && msg->handles == nullptr)) {
        return ERR_BAD_ARGS;
    }
    host::ipc::ChannelState &c = *e->chan;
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
    for (uint32_t i = 0; i < msg->num_handles; i++) {
        Entry *he = host::ipc::lookup(msg->handles[i]);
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
        if (host::ipc::peer_closed(e->fd)) {
            return ERR_CHANNEL_CLOSED;
        }
        if (host::ipc::wait_for_room(c)) {
            return ERR_BUSY;
        }
    }
    constexpr uint32_t kInline = 16;
    iovec inline_iov[kInline];
    std::vector<iovec> big;
    iovec *iov = inline_iov;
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
    c.sent++;
    return static_cast<int>(total);
}
