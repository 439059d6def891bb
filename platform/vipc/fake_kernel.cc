// In-process fake of the kernel calls; see fake_kernel.h for what it leaves out.
#include "platform/vipc/fake_kernel.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace fake_kernel {
namespace {

struct Message {
    // Numbered by the receiving endpoint, so it is unique within one inbox only.
    uint32_t id = 0;
    Bytes data;
};

// One end of a channel. The two ends name each other by handle and not by pointer, so a closed
// peer shows up as a failed lookup.
struct Endpoint {
    handle_t peer = NO_HANDLE;
    std::deque<Message> inbox;
    uint32_t next_id = 1;
    bool scripted = false;  // the fake's Service answers what arrives here
    std::string port;
    bool accepted = false;
    // What accept_channel reports as the client's identity; connect_as stores it on the server's
    // end.
    app_uuid peer_id = {};
};

struct Port {
    std::string name;
    std::deque<handle_t> pending;  // server ends waiting for accept_channel
    uint32_t max_msg_size = 0;
};

struct SetMember {
    handle_t handle;
    uint32_t mask;
    void *cookie;
};

struct Set {
    std::vector<SetMember> members;
    size_t next = 0;  // round-robin start of the next wait
};

// What a handle names. The creating functions fill exactly one of the three optionals, and callers
// test which one to tell an endpoint, a port and a set apart.
struct Object {
    std::optional<Endpoint> endpoint;
    std::optional<Port> port;
    std::optional<Set> set;
    // Event bits from inject_events, kept until a wait reports this handle.
    uint32_t injected = 0;
};

struct State {
    // Pointers from find and endpoint point into this map. A std::map keeps them valid while other
    // handles come and go; erasing that handle or calling reset ends them.
    std::map<handle_t, Object> objects;
    // Only counts up, so the number of a closed handle isn't used again until reset.
    handle_t next_handle = 3;
    std::map<std::string, Service> services;
    std::map<uint32_t, int> failing_updates;
    int create_port_status = 0;
    int create_set_status = 0;
};

State &state() {
    static State s;
    return s;
}

Object *find(handle_t h) {
    auto it = state().objects.find(h);
    return it == state().objects.end() ? nullptr : &it->second;
}

Endpoint *endpoint(handle_t h) {
    Object *o = find(h);
    return o != nullptr && o->endpoint ? &*o->endpoint : nullptr;
}

handle_t add_object(Object o) {
    handle_t h = state().next_handle++;
    state().objects.emplace(h, std::move(o));
    return h;
}

Port *port_named(const std::string &name, handle_t *out_handle) {
    for (auto &[h, o] : state().objects) {
        if (o.port && o.port->name == name) {
            if (out_handle != nullptr) {
                *out_handle = h;
            }
            return &*o.port;
        }
    }
    return nullptr;
}

// Creates both ends; returns the client's and stores the server's in *server.
handle_t make_channel(const std::string &port, handle_t *server) {
    Object client_obj;
    client_obj.endpoint.emplace();
    client_obj.endpoint->port = port;
    // The client's end is added first because the server's record needs its handle; the client's
    // own peer is filled in last. Right after a reset the client gets 3 and the server 4.
    handle_t client = add_object(std::move(client_obj));
    Object server_obj;
    server_obj.endpoint.emplace();
    server_obj.endpoint->port = port;
    server_obj.endpoint->peer = client;
    handle_t srv = add_object(std::move(server_obj));
    endpoint(client)->peer = srv;
    *server = srv;
    return client;
}

// Closing an end erases its object but leaves its number in the other end's peer field, so the
// lookup tells whether it is still open.
bool peer_gone(const Endpoint &e) {
    return e.peer == NO_HANDLE || endpoint(e.peer) == nullptr;
}

// Worked out from the current state at each wait, so EVT_MSG comes back until the inbox is empty.
// A peer that closed with messages still queued gives EVT_MSG and EVT_HANGUP together.
uint32_t due_events(handle_t h) {
    Object *o = find(h);
    if (o == nullptr) {
        return EVT_NONE;
    }
    uint32_t events = o->injected;
    if (o->port && !o->port->pending.empty()) {
        events |= EVT_READY;
    }
    if (o->endpoint) {
        if (!o->endpoint->inbox.empty()) {
            events |= EVT_MSG;
        }
        if (peer_gone(*o->endpoint)) {
            events |= EVT_HANGUP;
        }
    }
    return events;
}

void remove_from_sets(handle_t h) {
    for (auto &[sh, o] : state().objects) {
        if (o.set) {
            auto &m = o.set->members;
            for (size_t i = 0; i < m.size(); i++) {
                if (m[i].handle == h) {
                    m.erase(m.begin() + static_cast<long>(i));
                    // One match per set is enough, since HSET_ADD refuses a handle that is already
                    // a member.
                    break;
                }
            }
        }
    }
}

int deliver(handle_t to, Bytes data) {
    Endpoint *dst = endpoint(to);
    if (dst == nullptr) {
        return ERR_CHANNEL_CLOSED;
    }
    dst->inbox.push_back({dst->next_id++, data});
    // A scripted end's handler runs inside the sender's call, so its replies are already in the
    // client's inbox when send_msg returns. The request is taken off the inbox again first;
    // without a handler it stays queued.
    if (dst->scripted) {
        auto it = state().services.find(dst->port);
        if (it != state().services.end() && it->second.on_request) {
            dst->inbox.pop_back();
            Service service = it->second;  // the callback may change the table
            service.on_request(to, data);
        }
    }
    // Uses data and not dst, because the callback may have closed the channel and erased the
    // endpoint.
    return static_cast<int>(data.size());
}

}  // namespace

void reset() {
    state() = State{};
}

handle_t connect_as(const std::string &port, const app_uuid &peer) {
    Port *p = port_named(port, nullptr);
    if (p == nullptr) {
        return NO_HANDLE;
    }
    handle_t server = NO_HANDLE;
    // Both ends exist from here on, so the client can send before it is accepted; its messages
    // wait in the server end's inbox.
    handle_t client = make_channel(port, &server);
    endpoint(server)->peer_id = peer;
    port_named(port, nullptr)->pending.push_back(server);
    return client;
}

bool accepted(handle_t client) {
    Endpoint *e = endpoint(client);
    if (e == nullptr || peer_gone(*e)) {
        return false;
    }
    // The flag sits on the server's end, so the answer turns false again once that end is closed.
    return endpoint(e->peer)->accepted;
}

void send(handle_t chan, const Bytes &data) {
    Endpoint *e = endpoint(chan);
    if (e != nullptr) {
        // The result is dropped: a message to a closed peer just disappears.
        deliver(e->peer, data);
    }
}

bool receive(handle_t chan, Bytes *out) {
    Endpoint *e = endpoint(chan);
    if (e == nullptr || e->inbox.empty()) {
        return false;
    }
    *out = e->inbox.front().data;
    e->inbox.pop_front();
    return true;
}

size_t queued(handle_t chan) {
    Endpoint *e = endpoint(chan);
    return e == nullptr ? 0 : e->inbox.size();
}

bool peer_closed(handle_t chan) {
    Endpoint *e = endpoint(chan);
    return e == nullptr || peer_gone(*e);
}

void close(handle_t chan) {
    // Goes through the kernel call, so that the handle also leaves its sets and a scripted peer is
    // closed with it.
    close_handle(chan);
}

void inject_events(handle_t handle, uint32_t events) {
    Object *o = find(handle);
    if (o != nullptr) {
        o->injected |= events;
    }
}

void serve(const std::string &port, Service service) {
    // Replaces an earlier service of the same name. deliver looks the handler up by port name for
    // each message, so channels that are already open use the new one too.
    state().services[port] = std::move(service);
}

void reply(handle_t server_end, const Bytes &data) {
    Endpoint *e = endpoint(server_end);
    if (e != nullptr) {
        deliver(e->peer, data);
    }
}

void fail_next_update(uint32_t op, int status) {
    // One pending failure per op: a second call before the update happens replaces the status.
    state().failing_updates[op] = status;
}

void fail_create_port(int status) {
    // Unlike fail_next_update this stays in force, until it is set to 0 or reset is called.
    state().create_port_status = status;
}

void fail_create_handle_set(int status) {
    state().create_set_status = status;
}

std::vector<handle_t> set_members(handle_t set) {
    std::vector<handle_t> out;
    Object *o = find(set);
    if (o != nullptr && o->set) {
        for (const SetMember &m : o->set->members) {
            out.push_back(m.handle);
        }
    }
    return out;
}

handle_t port_handle(const std::string &name) {
    handle_t h = NO_HANDLE;
    return port_named(name, &h) != nullptr ? h : NO_HANDLE;
}

int open_handle_count() {
    return static_cast<int>(state().objects.size());
}

}  // namespace fake_kernel

using namespace fake_kernel;

handle_t create_port(const char *name, uint32_t queue_len, uint32_t max_msg_size,
                     uint32_t client_kinds) {
    (void)queue_len;
    (void)client_kinds;
    if (state().create_port_status != 0) {
        return state().create_port_status;
    }
    if (name == nullptr || port_named(name, nullptr) != nullptr) {
        return ERR_ALREADY_EXISTS;
    }
    Object o;
    o.port.emplace();
    o.port->name = name;
    o.port->max_msg_size = max_msg_size;
    return add_object(std::move(o));
}

handle_t connect_port(const char *name, uint32_t flags) {
    (void)flags;
    // Only names given to serve can be reached here; a port made with create_port gets its clients
    // from connect_as.
    if (name == nullptr || state().services.count(name) == 0) {
        return ERR_NOT_FOUND;
    }
    handle_t server = NO_HANDLE;
    handle_t client = make_channel(name, &server);
    endpoint(server)->scripted = true;
    // No program code accepts a scripted connection, so it counts as accepted from the start.
    endpoint(server)->accepted = true;
    return client;
}

handle_t accept_channel(handle_t port, app_uuid *out_peer) {
    Object *o = find(port);
    if (o == nullptr || !o->port) {
        return ERR_BAD_HANDLE;
    }
    if (o->port->pending.empty()) {
        return ERR_NO_MSG;
    }
    // Clients are accepted in the order in which they connected.
    handle_t server = o->port->pending.front();
    o->port->pending.pop_front();
    Endpoint *e = endpoint(server);
    e->accepted = true;
    *out_peer = e->peer_id;
    return server;
}

int close_handle(handle_t handle) {
    if (find(handle) == nullptr) {
        return ERR_BAD_HANDLE;
    }
    remove_from_sets(handle);
    // A scripted service's end lives only as long as its client's.
    Endpoint *e = endpoint(handle);
    handle_t scripted_peer = NO_HANDLE;
    // Must be worked out before the erase below, which destroys the endpoint e points to.
    if (e != nullptr && !peer_gone(*e) && endpoint(e->peer)->scripted) {
        scripted_peer = e->peer;
    }
    // The other end of an unscripted channel stays, with its inbox, so it can still read what was
    // queued before it sees the channel as closed.
    state().objects.erase(handle);
    state().objects.erase(scripted_peer);
    return 0;
}

handle_t create_handle_set(void) {
    if (state().create_set_status != 0) {
        return state().create_set_status;
    }
    Object o;
    o.set.emplace();
    return add_object(std::move(o));
}

int update_handle_set(handle_t set, uint32_t op, wait_event *evt) {
    // Looked up before the arguments are checked, and erased on use, so just one call with this op
    // fails.
    auto failing = state().failing_updates.find(op);
    if (failing != state().failing_updates.end()) {
        int status = failing->second;
        state().failing_updates.erase(failing);
        return status;
    }
    Object *o = find(set);
    if (o == nullptr || !o->set || evt == nullptr || find(evt->handle) == nullptr) {
        return ERR_BAD_HANDLE;
    }
    auto &members = o->set->members;
    for (size_t i = 0; i < members.size(); i++) {
        if (members[i].handle != evt->handle) {
            continue;
        }
        if (op == HSET_ADD) {
            return ERR_ALREADY_EXISTS;
        }
        if (op == HSET_DEL) {
            members.erase(members.begin() + static_cast<long>(i));
        } else {
            // An op other than add or delete changes the mask and cookie in place, which keeps the
            // member's position.
            members[i].mask = evt->event;
            members[i].cookie = evt->cookie;
        }
        return 0;
    }
    if (op != HSET_ADD) {
        return ERR_NOT_FOUND;
    }
    members.push_back({evt->handle, evt->event, evt->cookie});
    return 0;
}

int wait_handle(handle_t handle, wait_event *out, int32_t timeout_ms) {
    (void)timeout_ms;
    Object *o = find(handle);
    if (o == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (!o->set) {
        uint32_t events = due_events(handle);
        // Injected bits are reported once; a queued message or a hang-up is found again by the
        // next wait.
        o->injected = 0;
        if (events == EVT_NONE) {
            return ERR_TIME_LIMIT;
        }
        *out = {handle, events, nullptr};
        return 0;
    }
    Set &set = *o->set;
    size_t n = set.members.size();
    // Starts behind the member reported last, so a busy handle can't starve the others: with two
    // ready members the waits report the first, the second, then the first again. next may equal
    // n, and the modulo wraps it, as in (2 + 0) % 2 = 0.
    for (size_t k = 0; k < n; k++) {
        size_t i = (set.next + k) % n;
        SetMember m = set.members[i];
        // EVT_ERROR gets through even when the member's mask leaves it out.
        uint32_t events = due_events(m.handle) & (m.mask | EVT_ERROR);
        if (events != EVT_NONE) {
            find(m.handle)->injected = 0;
            set.next = i + 1;
            *out = {m.handle, events, m.cookie};
            return 0;
        }
    }
    return ERR_TIME_LIMIT;
}

int get_msg(handle_t chan, pending_msg_info *out) {
    Endpoint *e = endpoint(chan);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (e->inbox.empty()) {
        // A closed peer is reported only once the inbox is empty, so messages sent before the
        // close aren't lost.
        return peer_gone(*e) ? ERR_CHANNEL_CLOSED : ERR_NO_MSG;
    }
    // The message stays at the front until retire_msg, so a second get_msg returns the same one.
    const Message &m = e->inbox.front();
    *out = {m.data.size(), m.id, 0};
    return 0;
}

int read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, msg_desc *msg) {
    Endpoint *e = endpoint(chan);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    for (const Message &m : e->inbox) {
        if (m.id != msg_id) {
            continue;
        }
        if (offset > m.data.size()) {
            return ERR_BAD_ARGS;
        }
        size_t pos = offset;
        // Fills the buffers in turn until the message or the buffers run out. With 10 bytes,
        // offset 4 and buffers of 4 and 8 bytes, it copies 4 and then 2 and returns 6. An offset
        // equal to the size reads 0 bytes.
        for (uint32_t i = 0; i < msg->num_iov && pos < m.data.size(); i++) {
            size_t n = std::min(msg->iov[i].len, m.data.size() - pos);
            if (n > 0) {
                std::memcpy(msg->iov[i].base, m.data.data() + pos, n);
            }
            pos += n;
        }
        return static_cast<int>(pos - offset);
    }
    return ERR_INVALID;
}

int retire_msg(handle_t chan, uint32_t msg_id) {
    Endpoint *e = endpoint(chan);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    // Matches by id, so a message behind the front can be retired too.
    for (auto it = e->inbox.begin(); it != e->inbox.end(); ++it) {
        if (it->id == msg_id) {
            e->inbox.erase(it);
            return 0;
        }
    }
    return ERR_INVALID;
}

int send_msg(handle_t chan, msg_desc *msg) {
    Endpoint *e = endpoint(chan);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (peer_gone(*e)) {
        return ERR_CHANNEL_CLOSED;
    }
    Bytes data;
    // The pieces are joined into one message, so the receiver can't see how the sender split them.
    for (uint32_t i = 0; i < msg->num_iov; i++) {
        const uint8_t *p = static_cast<const uint8_t *>(msg->iov[i].base);
        data.insert(data.end(), p, p + msg->iov[i].len);
    }
    return deliver(e->peer, std::move(data));
}
