// The port registry: ports by name with their owners and client kinds, connections to
// them (at once or when the port appears), and the backlog of channels handed to owners.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <velka/ipc.h>

#include "sim/kernel/kernel_state.h"

namespace sim::kernel {
namespace {

// Bounds the channels held for an owner that doesn't take them: with 256 waiting, the next client
// gets ERR_BUSY.
constexpr size_t kMaxBacklog = 256;

}  // namespace

// A scan, since ports_ is keyed by id. At most one port can match, because do_create_port()
// refuses a name in use. The pointer is good until remove_port() erases the entry.
Port *Kernel::find_port(const std::string &name) {
    for (auto &[id, p] : ports_) {
        if (p->name == name) {
            return p.get();
        }
    }
    return nullptr;
}

void Kernel::do_create_port(Conn &c, const json &req) {
    uint64_t id = c.id;
    if (!c.has_identity) {
        reply(id, {{"status", ERR_ACCESS_DENIED}});
        return;
    }
    std::string name = req.value("name", std::string());
    uint32_t queue_len = req.value("queue_len", 0u);
    uint32_t max_size = req.value("max_size", 0u);
    uint32_t kinds = req.value("kinds", 0u);
    // kinds must have at least one of the two client bits and no other bit, so that
    // finish_connect() can test it with a plain mask.
    if (name.empty() || name.size() > 255 || queue_len == 0 || queue_len > host::kMaxQueueLen ||
        max_size == 0 || max_size > host::kMaxMsgSize || kinds == 0 ||
        (kinds & ~(PORT_FROM_SECURE_APPS | PORT_FROM_NORMAL_WORLD)) != 0) {
        reply(id, {{"status", ERR_BAD_ARGS}});
        return;
    }
    if (find_port(name) != nullptr) {
        reply(id, {{"status", ERR_ALREADY_EXISTS}});
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        reply(id, {{"status", ERR_NO_RESOURCES}});
        return;
    }
    // Our copy of the owner's end closes on return. The owner then holds the only one, and its
    // close shows here as a hang-up.
    UniqueFd theirs(sv[1]);
    auto p = std::make_unique<Port>();
    p->id = next_id_++;
    p->name = name;
    p->owner = id;
    p->queue_len = queue_len;
    p->max_size = max_size;
    p->kinds = kinds;
    p->end.reset(sv[0]);
    fcntl(p->end.get(), F_SETFL, O_NONBLOCK);
    // Only the hang-up is watched at first; flush_backlog() adds EPOLLOUT while channels wait.
    epoll_add(p->end.get(), key(Tag::Port, p->id), EPOLLRDHUP);
    // Taken before the move. The object stays where it is when its unique_ptr goes into the map,
    // so the reference holds for the loop below.
    Port &port = *p;
    ports_[p->id] = std::move(p);
    reply(id, {{"status", 0}}, {theirs.get()});
    // Clients that waited for this name connect now.
    auto range = connect_waiters_.equal_range(name);
    // The ids are copied and the entries erased before any client is connected, so nothing the
    // loop does can disturb the range being walked.
    std::vector<uint64_t> waiting;
    for (auto it = range.first; it != range.second; ++it) {
        waiting.push_back(it->second);
    }
    connect_waiters_.erase(name);
    for (uint64_t w : waiting) {
        auto waiter = conns_.find(w);
        // A client may have closed while it waited; its id then finds nothing and is passed over.
        if (waiter != conns_.end()) {
            note_parked(waiter->second->program, false);
        }
        finish_connect(w, port);
    }
}

// Handles the packed form of a connect: a fixed head, then the port name without a terminator,
// whose length is what remains of the packet. The caller must pass at least sizeof(head) bytes, or
// name_len would wrap.
void Kernel::on_binary_connect(Conn &c, const char *data, size_t len) {
    // Set before the first check, because connect_reply() picks the reply's form by it, for
    // refusals and for answers that come much later.
    c.binary_connect = true;
    host::ConnectRequest head{};
    std::memcpy(&head, data, sizeof(head));
    size_t name_len = len - sizeof(head);
    if (name_len == 0 || name_len > host::kMaxPortName || (head.flags & ~CONNECT_AWAIT_PORT) != 0) {
        connect_reply(c.id, ERR_BAD_ARGS);
        return;
    }
    if (!c.has_identity) {
        connect_reply(c.id, ERR_ACCESS_DENIED);
        return;
    }
    do_connect(c, std::string(data + sizeof(head), name_len), (head.flags & CONNECT_AWAIT_PORT));
}

// Answers in the form the client asked in. The connection is looked up by id since it may be gone
// by now. Without a port the binary reply carries zero sizes and the JSON one leaves them out.
void Kernel::connect_reply(uint64_t conn, int status, const Port *p, uint64_t page_id,
                           const std::vector<int> &fds) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
        return;
    }
    if (!it->second->binary_connect) {
        json msg = {{"status", status}};
        if (p != nullptr) {
            msg["queue_len"] = p->queue_len;
            msg["max_size"] = p->max_size;
            msg["page_id"] = page_id;
        }
        host::wire::send_json(it->second->fd.get(), msg, fds);
        return;
    }
    host::ConnectReply r{host::kConnectReplyMagic, status, 0, 0, page_id};
    if (p != nullptr) {
        r.queue_len = p->queue_len;
        r.max_size = p->max_size;
    }
    host::wire::send_packet(it->second->fd.get(), &r, sizeof(r), fds.data(), fds.size(), 0);
}

void Kernel::do_connect(Conn &c, const std::string &name, bool await) {
    // A fault on the board wins over the registry, so it applies whether or not the port exists.
    auto fault = board_.connect_faults.find(name);
    if (fault != board_.connect_faults.end()) {
        connect_reply(c.id, fault->second);
        return;
    }
    Port *p = find_port(name);
    if (p == nullptr) {
        if (await && !name.empty()) {
            // No reply goes out yet: the client stays parked until do_create_port() registers the
            // name and finishes the connect.
            connect_waiters_.emplace(name, c.id);
            note_parked(c.program, true);
        } else {
            connect_reply(c.id, ERR_NOT_FOUND);
        }
        return;
    }
    finish_connect(c.id, *p);
}

// Checks the client kind and the backlog before it creates anything. Later failures leave nothing
// behind either, as the channel ends close with their holders.
void Kernel::finish_connect(uint64_t conn, Port &p) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
        return;
    }
    const Conn &c = *it->second;
    // Each client counts as exactly one kind, so a port open only to PORT_FROM_SECURE_APPS turns a
    // normal-world client away.
    uint32_t kind = c.ident.normal_world ? PORT_FROM_NORMAL_WORLD : PORT_FROM_SECURE_APPS;
    if ((p.kinds & kind) == 0) {
        connect_reply(conn, ERR_ACCESS_DENIED);
        return;
    }
    if (p.backlog.size() >= kMaxBacklog) {
        connect_reply(conn, ERR_BUSY);
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        connect_reply(conn, ERR_NO_RESOURCES);
        return;
    }
    UniqueFd client_end(sv[0]);
    Pending pend;
    pend.chan.reset(sv[1]);
    ChannelPage page;
    if (!p.pages.take(conn, &next_id_, &page)) {
        connect_reply(conn, ERR_NO_RESOURCES);
        return;
    }
    pend.shared = std::move(page.owner_fd);
    pend.rec.magic = host::kAcceptMagic;
    pend.rec.client_kind = kind;
    // The owner learns its peer from the kernel's own record of the connection, not from the
    // request.
    pend.rec.peer = c.ident.uuid;
    pend.rec.page_id = page.id;
    // The owner's end and its page go first, and the kernel's copies are closed once
    // passed, so that a client that has its channel finds no copy of the owner's end left
    // here (a hang-up of the owner shows at once).
    p.backlog.push_back(std::move(pend));
    flush_backlog(p);
    connect_reply(conn, 0, &p, page.id, {client_end.get(), page.client_fd.get()});
}

// Passes channels to the owner in order of arrival until its socket is full. Popping an entry
// closes the kernel's copies of its descriptors.
void Kernel::flush_backlog(Port &p) {
    while (!p.backlog.empty()) {
        Pending &front = p.backlog.front();
        int fds[2] = {front.chan.get(), front.shared.get()};
        int rc = host::wire::send_packet(p.end.get(), &front.rec, sizeof(front.rec), fds, 2,
                                         MSG_DONTWAIT);
        if (rc == -EAGAIN || rc == -EWOULDBLOCK) {
            break;
        }
        p.backlog.pop_front();  // sent, or the owner is gone: the client sees a hang-up
    }
    // EPOLLOUT is asked for only while something waits, since a writable socket would otherwise
    // wake the loop without end. want_out remembers the last choice and saves an epoll_mod() when
    // nothing changed.
    bool want = !p.backlog.empty();
    if (want != p.want_out) {
        p.want_out = want;
        epoll_mod(p.end.get(), key(Tag::Port, p.id),
                  EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u));
    }
}

void Kernel::on_port(uint64_t id, uint32_t events) {
    auto it = ports_.find(id);
    if (it == ports_.end()) {
        return;
    }
    // Tested before EPOLLOUT because remove_port() destroys the port, after which there is nothing
    // to flush.
    if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
        remove_port(id);  // the owner closed the port
        return;
    }
    if (events & EPOLLOUT) {
        flush_backlog(*it->second);
    }
}

void Kernel::remove_port(uint64_t id) {
    auto it = ports_.find(id);
    if (it == ports_.end()) {
        return;
    }
    // Unregistered while the descriptor is still open. The erase then closes it and drops the
    // backlog, so clients still in it see a hang-up, and the name is free again.
    epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second->end.get(), nullptr);
    ports_.erase(it);
}

}  // namespace sim::kernel
