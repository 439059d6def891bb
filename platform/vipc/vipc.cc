// libvipc: services register ports with callbacks; the event loop accepts connections,
// enforces each port's access list and each service's channel limit, and dispatches
// channel events. Written only on the Velka kernel calls.
//
// Every handle in the set carries a cookie that points at its record (a port or a
// channel); the record's first member is the function that handles its events, so one
// indirect call dispatches an event with no lookup.
#define LOG_TAG "vipc"

#include <velka/log.h>
#include <velka/vipc.h>

#include <cstdlib>
#include <cstring>

namespace {

// The handle-set record stays 4 bytes; the rest of the library's state hangs off the
// cookies of the handles in the set.
static_assert(sizeof(vipc_handle_set) == 4, "vipc_handle_set is the handle alone");

// Events a port and a channel are registered for.
constexpr uint32_t kPortEvents = EVT_READY | EVT_ERROR;
constexpr uint32_t kChannelEvents = EVT_MSG | EVT_HANGUP | EVT_SEND_UNBLOCKED | EVT_ERROR;

// The library's fatal paths (an error event, a handle set that refuses an update) end
// the program with this status.
constexpr int kFatalExitStatus = 127;

struct event_handler;
using event_fn = void (*)(event_handler *self, uint32_t events);

// First member of every record a cookie points at.
struct event_handler {
    event_fn handle_events;
};

struct service;

struct port_rec {
    event_handler base;
    service *svc;
    const port_def *def;
    handle_t handle;
};

struct channel_rec {
    event_handler base;
    service *svc;
    const port_def *port;
    handle_t handle;
    void *ctx;
    // The service's open channels. Cookies live in the kernel, so these lists are what
    // keeps the records reachable from the program (and from leak checkers).
    channel_rec *prev;
    channel_rec *next;
};

struct service {
    service *next;  // every registered service, for the program's life
    channel_rec *channels;
    handle_t hset;
    const service_callbacks *cb;
    uint32_t max_channels;  // 0: no limit
    uint32_t channel_count;
    bool ports_paused;  // the ports are out of the set while the service is full
    uint32_t port_count;
    port_rec ports[];  // port_count records
};

service *g_services = nullptr;

[[noreturn]] void fatal(const char *what, handle_t handle, int status) {
    VLOG("fatal: %s (handle %d, status %d)\n", what, handle, status);
    std::exit(kFatalExitStatus);
}

int hset_add(handle_t hset, handle_t handle, uint32_t events, event_handler *cookie) {
    wait_event evt = {handle, events, cookie};
    return update_handle_set(hset, HSET_ADD, &evt);
}

int hset_del(handle_t hset, handle_t handle) {
    wait_event evt = {handle, EVT_NONE, nullptr};
    return update_handle_set(hset, HSET_DEL, &evt);
}

bool service_full(const service *svc) {
    return svc->max_channels != 0 && svc->channel_count >= svc->max_channels;
}

// While a service holds as many channels as its limit its ports leave the set, so that
// further clients wait in the kernel instead of being accepted and dropped.
void pause_ports(service *svc) {
    for (uint32_t i = 0; i < svc->port_count; i++) {
        int rc = hset_del(svc->hset, svc->ports[i].handle);
        if (rc < 0) {
            fatal("can't remove a port from the handle set", svc->ports[i].handle, rc);
        }
    }
    svc->ports_paused = true;
}

void resume_ports(service *svc) {
    for (uint32_t i = 0; i < svc->port_count; i++) {
        port_rec *port = &svc->ports[i];
        int rc = hset_add(svc->hset, port->handle, kPortEvents, &port->base);
        if (rc < 0) {
            fatal("can't return a port to the handle set", port->handle, rc);
        }
    }
    svc->ports_paused = false;
}

void link_channel(service *svc, channel_rec *chan) {
    chan->prev = nullptr;
    chan->next = svc->channels;
    if (svc->channels != nullptr) {
        svc->channels->prev = chan;
    }
    svc->channels = chan;
}

void unlink_channel(service *svc, channel_rec *chan) {
    if (chan->prev != nullptr) {
        chan->prev->next = chan->next;
    } else {
        svc->channels = chan->next;
    }
    if (chan->next != nullptr) {
        chan->next->prev = chan->prev;
    }
}

void note_channel_opened(service *svc, channel_rec *chan) {
    link_channel(svc, chan);
    svc->channel_count++;
    if (service_full(svc) && !svc->ports_paused) {
        pause_ports(svc);
    }
}

void note_channel_closed(service *svc, channel_rec *chan) {
    unlink_channel(svc, chan);
    svc->channel_count--;
    if (svc->ports_paused && !service_full(svc)) {
        resume_ports(svc);
    }
}

// Takes the channel out of the set, closes it and, when the service wants it, hands its
// context to on_channel_cleanup. The record is freed.
void close_channel(channel_rec *chan) {
    service *svc = chan->svc;
    int rc = hset_del(svc->hset, chan->handle);
    if (rc < 0) {
        fatal("can't remove a channel from the handle set", chan->handle, rc);
    }
    close_handle(chan->handle);
    void *ctx = chan->ctx;
    note_channel_closed(svc, chan);
    std::free(chan);
    if (svc->cb->on_channel_cleanup != nullptr && ctx != nullptr) {
        svc->cb->on_channel_cleanup(ctx);
    }
}

void on_channel_events(event_handler *self, uint32_t events) {
    channel_rec *chan = reinterpret_cast<channel_rec *>(self);
    if ((events & EVT_ERROR) != 0) {
        fatal("error event on a channel", chan->handle, ERR_GENERAL);
    }
    // A reply the client did not take filled its queue: the services never retry.
    if ((events & EVT_SEND_UNBLOCKED) != 0) {
        close_channel(chan);
        return;
    }
    if ((events & EVT_MSG) != 0) {
        // Messages queued before a hang-up are still served; the hang-up closes the
        // channel once the queue is empty and the event comes without EVT_MSG.
        int rc = chan->svc->cb->on_message(chan->port, chan->handle, chan->ctx);
        if (rc < 0) {
            close_channel(chan);
        }
        return;
    }
    if ((events & EVT_HANGUP) != 0) {
        close_channel(chan);
    }
}

bool uuid_listed(const port_access *acl, const app_uuid *peer) {
    if (acl->allowed_uuids == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < acl->uuid_count; i++) {
        const app_uuid *listed = acl->allowed_uuids[i];
        if (listed != nullptr &&
            std::memcmp(listed->bytes, peer->bytes, sizeof(peer->bytes)) == 0) {
            return true;
        }
    }
    return false;
}

bool client_admitted(const port_access *acl, const app_uuid *peer) {
    return acl->uuid_count == 0 || uuid_listed(acl, peer);
}

// A channel on_connect refused: it never became the service's, so no cleanup runs.
void drop_refused_channel(channel_rec *chan) {
    chan->ctx = nullptr;
    close_channel(chan);
}

void open_channel(port_rec *port, handle_t handle, const app_uuid *peer) {
    service *svc = port->svc;
    channel_rec *chan = static_cast<channel_rec *>(std::calloc(1, sizeof(channel_rec)));
    if (chan == nullptr) {
        VLOG("no memory for a channel on %s\n", port->def->name);
        close_handle(handle);
        return;
    }
    chan->base.handle_events = on_channel_events;
    chan->svc = svc;
    chan->port = port->def;
    chan->handle = handle;
    chan->ctx = nullptr;
    int rc = hset_add(svc->hset, handle, kChannelEvents, &chan->base);
    if (rc < 0) {
        VLOG("failed (%d) to add a channel of %s to the handle set\n", rc, port->def->name);
        close_handle(handle);
        std::free(chan);
        return;
    }
    note_channel_opened(svc, chan);
    if (svc->cb->on_connect == nullptr) {
        return;
    }
    void *ctx = nullptr;
    rc = svc->cb->on_connect(port->def, handle, peer, &ctx);
    if (rc < 0) {
        drop_refused_channel(chan);
        return;
    }
    chan->ctx = ctx;
}

void on_port_events(event_handler *self, uint32_t events) {
    port_rec *port = reinterpret_cast<port_rec *>(self);
    if ((events & EVT_ERROR) != 0) {
        fatal("error event on a port", port->handle, ERR_GENERAL);
    }
    if ((events & EVT_READY) == 0) {
        return;
    }
    app_uuid peer = {};
    handle_t chan = accept_channel(port->handle, &peer);
    if (chan < 0) {
        VLOG("failed (%d) to accept a channel on %s\n", chan, port->def->name);
        return;
    }
    if (service_full(port->svc) || !client_admitted(port->def->acl, &peer)) {
        close_handle(chan);
        return;
    }
    open_channel(port, chan, &peer);
}

bool port_defs_valid(const port_def *ports, uint32_t port_count) {
    for (uint32_t i = 0; i < port_count; i++) {
        const port_def *def = &ports[i];
        if (def->name == nullptr || def->acl == nullptr) {
            return false;
        }
        if (def->acl->uuid_count != 0 && def->acl->allowed_uuids == nullptr) {
            return false;
        }
    }
    return true;
}

// Undoes the first `count` ports of a registration that failed part-way.
void release_ports(service *svc, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        hset_del(svc->hset, svc->ports[i].handle);
        close_handle(svc->ports[i].handle);
    }
}

int register_port(service *svc, uint32_t index, const port_def *def) {
    port_rec *port = &svc->ports[index];
    port->base.handle_events = on_port_events;
    port->svc = svc;
    port->def = def;
    handle_t handle =
        create_port(def->name, def->msg_queue_len, def->msg_max_size, def->acl->client_kinds);
    if (handle < 0) {
        VLOG("failed (%d) to create port %s\n", handle, def->name);
        return handle;
    }
    port->handle = handle;
    int rc = hset_add(svc->hset, handle, kPortEvents, &port->base);
    if (rc < 0) {
        VLOG("failed (%d) to add port %s to the handle set\n", rc, def->name);
        close_handle(handle);
        return rc;
    }
    return 0;
}

// Closes the service's channels (each context goes to on_channel_cleanup) and its ports,
// and frees its record.
void close_service(service *svc) {
    while (svc->channels != nullptr) {
        close_channel(svc->channels);
    }
    release_ports(svc, svc->port_count);
    std::free(svc);
}

// Frees the records of a service whose set is gone, without kernel calls on handles that
// may name other objects by now, and without cleanups: what a harness that reset a fake
// kernel under its services leaves behind.
void forget_service(service *svc) {
    while (svc->channels != nullptr) {
        channel_rec *chan = svc->channels;
        svc->channels = chan->next;
        std::free(chan);
    }
    std::free(svc);
}

// Takes every service registered on the set off the list and hands it to `release`.
void remove_services_of(handle_t hset, void (*release)(service *svc)) {
    for (service **link = &g_services; *link != nullptr;) {
        service *svc = *link;
        if (svc->hset != hset) {
            link = &svc->next;
            continue;
        }
        *link = svc->next;
        release(svc);
    }
}

}  // namespace

int vipc_hset_create(vipc_handle_set **out) {
    if (out == nullptr) {
        return ERR_BAD_ARGS;
    }
    *out = nullptr;
    vipc_handle_set *hset = static_cast<vipc_handle_set *>(std::malloc(sizeof(vipc_handle_set)));
    if (hset == nullptr) {
        return ERR_NO_MEM;
    }
    hset->handle = NO_HANDLE;
    handle_t handle = create_handle_set();
    if (handle < 0) {
        std::free(hset);
        return handle;
    }
    // The kernel reused the handle of an older set, so that set is gone: so are its services.
    remove_services_of(handle, forget_service);
    hset->handle = handle;
    *out = hset;
    return 0;
}

void vipc_hset_destroy(vipc_handle_set *hset) {
    if (hset == nullptr) {
        return;
    }
    remove_services_of(hset->handle, close_service);
    if (hset->handle >= 0) {
        close_handle(hset->handle);
    }
    std::free(hset);
}

int vipc_add_service(vipc_handle_set *hset, const port_def *ports, uint32_t port_count,
                     uint32_t max_channels, const service_callbacks *cb) {
    if (hset == nullptr || hset->handle < 0 || ports == nullptr || port_count == 0 ||
        cb == nullptr || cb->on_message == nullptr || !port_defs_valid(ports, port_count)) {
        VLOG("invalid service registration\n");
        return ERR_INVALID;
    }
    size_t size = sizeof(service) + size_t{port_count} * sizeof(port_rec);
    service *svc = static_cast<service *>(std::calloc(1, size));
    if (svc == nullptr) {
        return ERR_NO_MEM;
    }
    svc->hset = hset->handle;
    svc->cb = cb;
    svc->max_channels = max_channels;
    svc->port_count = port_count;
    for (uint32_t i = 0; i < port_count; i++) {
        int rc = register_port(svc, i, &ports[i]);
        if (rc < 0) {
            release_ports(svc, i);
            std::free(svc);
            return rc;
        }
    }
    // The record lives as long as its ports: for a program's life, or until a test or fuzz
    // harness that starts its services afresh destroys the set.
    svc->next = g_services;
    g_services = svc;
    return 0;
}

int vipc_event_loop(vipc_handle_set *hset) {
    if (hset == nullptr) {
        return ERR_BAD_ARGS;
    }
    for (;;) {
        wait_event evt = {NO_HANDLE, EVT_NONE, nullptr};
        int rc = wait_handle(hset->handle, &evt, WAIT_FOREVER);
        if (rc < 0) {
            return rc;
        }
        event_handler *handler = static_cast<event_handler *>(evt.cookie);
        if (handler != nullptr) {
            handler->handle_events(handler, evt.event);
        }
    }
}

int vipc_recv1(handle_t chan, uint32_t min_size, void *buf, uint32_t buf_size) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc < 0) {
        return rc;
    }
    if (info.len < min_size || info.len > buf_size) {
        retire_msg(chan, info.msg_id);
        return ERR_BAD_LEN;
    }
    iov_entry iov = {buf, buf_size};
    msg_desc msg = {1, &iov, 0, nullptr};
    rc = read_msg(chan, info.msg_id, 0, &msg);
    int retire_rc = retire_msg(chan, info.msg_id);
    if (rc < 0) {
        return rc;
    }
    if (static_cast<size_t>(rc) != info.len) {
        return ERR_BAD_LEN;
    }
    if (retire_rc < 0) {
        return retire_rc;
    }
    return rc;
}

int vipc_send1(handle_t chan, const void *buf, uint32_t len) {
    iov_entry iov = {const_cast<void *>(buf), len};
    msg_desc msg = {1, &iov, 0, nullptr};
    return send_msg(chan, &msg);
}
