#include "sim/peers/common/peer_runtime.h"

#include <velka/log.h>

#include <cstring>
#include <exception>

#include "sim/common/board_keys.h"
#include "sim/common/hex.h"

// The peers' own tags, not this file's: a line names the peer that logged it.
#define PEER_LOG(tag, fmt, ...) velka_log("%s: %d: " fmt, tag, __LINE__, ##__VA_ARGS__)

namespace sim::peer {

namespace {

// The one handle set of the program, for the program's life. Held here rather than on the
// caller's stack, it stays reachable when main returns, so a leak checker does not count it
// lost and change the exit status.
vipc_handle_set *g_hset = nullptr;

}  // namespace

void log_bad_settings(const char *tag, const std::string &error) {
    PEER_LOG(tag, "bad settings: %s\n", error.c_str());
}

namespace {

int open_service(const char *tag, const port_def &port, const service_callbacks &callbacks,
                 vipc_handle_set **out) {
    int rc = vipc_hset_create(&g_hset);
    if (rc < 0) {
        PEER_LOG(tag, "failed (%d) to create the handle set\n", rc);
        return rc;
    }
    rc = vipc_add_service(g_hset, &port, 1, 0, &callbacks);
    if (rc < 0) {
        PEER_LOG(tag, "failed (%d) to register %s\n", rc, port.name);
        return rc;
    }
    *out = g_hset;
    return 0;
}

const PeerService &service_of(const port_def *port) {
    return *static_cast<const PeerService *>(port->priv);
}

// The identities this peer serves, from its "clients" setting.
std::vector<app_uuid> g_clients;

// Reads the "clients" setting: board labels of the programs (or outside clients) that may
// reach this peer. Without it the peer serves nobody, and says so. False (logged) when the
// setting is not a list of the board's labels.
bool load_clients(const char *tag) {
    const nlohmann::json &settings = host::program_settings();
    auto it = settings.find("clients");
    if (it == settings.end() || (it->is_array() && it->empty())) {
        PEER_LOG(tag, "no \"clients\" in its settings: every caller is refused\n");
        return true;
    }
    if (!it->is_array()) {
        log_bad_settings(tag, "\"clients\" is a list of identity labels");
        return false;
    }
    for (const nlohmann::json &label : *it) {
        app_uuid uuid = {};
        if (!label.is_string() || !host::identity_uuid(label.get<std::string>(), &uuid)) {
            log_bad_settings(tag, "\"clients\": " + label.dump() + " is no identity of the board");
            return false;
        }
        g_clients.push_back(uuid);
    }
    return true;
}

bool is_client(const app_uuid &peer) {
    for (const app_uuid &c : g_clients) {
        if (std::memcmp(c.bytes, peer.bytes, sizeof(peer.bytes)) == 0) {
            return true;
        }
    }
    return false;
}

// Every channel that libvipc accepted on the port comes here first. The port admits the
// device's secure programs (port_access below); of them only the peer's clients get
// through, before the peer's own refusals.
int admit_channel(const port_def *port, handle_t chan, const app_uuid *peer, void **) {
    const PeerService &service = service_of(port);
    if (!is_client(*peer)) {
        PEER_LOG(service.tag, "refused a caller that is not among its clients (%s)\n",
                 sim::to_hex(peer->bytes, sizeof(peer->bytes)).c_str());
        return ERR_ACCESS_DENIED;
    }
    return service.on_connect != nullptr ? service.on_connect(chan, peer) : 0;
}

int dispatch_message(const port_def *port, handle_t chan, void *) {
    return service_of(port).on_message(chan);
}

// Every key of the peer's settings is one it knows.
bool settings_keys_known(const PeerService &service) {
    std::string error;
    if (!check_program_settings(service.binary, host::program_settings(), "settings", &error)) {
        log_bad_settings(service.tag, error);
        return false;
    }
    return true;
}

bool start_peer(const PeerService &service) {
    try {
        return service.start();
    } catch (const std::exception &e) {
        log_bad_settings(service.tag, e.what());
        return false;
    }
}

const port_access kSecureApps = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};
const service_callbacks kCallbacks = {admit_channel, dispatch_message, nullptr, nullptr, nullptr};
// libvipc keeps the port's definition for the program's life.
port_def g_port = {};

}  // namespace

int run_peer(const PeerService &service) {
    if (!settings_keys_known(service) || !load_clients(service.tag) || !start_peer(service)) {
        return 1;
    }
    g_port = {service.port_name, service.max_message, service.queue_len, &kSecureApps, &service};
    vipc_handle_set *hset = nullptr;
    int rc = open_service(service.tag, g_port, kCallbacks, &hset);
    if (rc < 0) {
        return rc;
    }
    PEER_LOG(service.tag, "serving %s\n", service.port_name);
    return vipc_event_loop(hset);
}

int recv_request(const char *tag, handle_t chan, uint32_t min_len, void *buf, uint32_t max_len) {
    int rc = vipc_recv1(chan, min_len, buf, max_len);
    if (rc < 0) {
        PEER_LOG(tag, "bad request (%d)\n", rc);
    }
    return rc;
}

namespace {

int send_waiting_for_room(handle_t chan, const std::vector<uint8_t> &reply, int32_t room_wait_ms) {
    for (;;) {
        int rc = vipc_send1(chan, reply.data(), static_cast<uint32_t>(reply.size()));
        if (rc != ERR_BUSY || room_wait_ms <= 0) {
            return rc;
        }
        wait_event evt = {};
        rc = wait_handle(chan, &evt, room_wait_ms);
        if (rc < 0) {
            return rc;
        }
        if ((evt.event & EVT_HANGUP) != 0) {
            return ERR_CHANNEL_CLOSED;
        }
    }
}

}  // namespace

int send_reply(const char *tag, handle_t chan, const std::vector<uint8_t> &reply,
               int32_t room_wait_ms) {
    int rc = send_waiting_for_room(chan, reply, room_wait_ms);
    if (rc < 0) {
        PEER_LOG(tag, "failed (%d) to send a reply\n", rc);
    }
    return rc;
}

}  // namespace sim::peer
