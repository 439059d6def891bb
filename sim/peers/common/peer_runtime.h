// The runtime the simulated peer programs share: their board settings, the serve loop, and
// receiving requests and sending replies on a channel. Every helper logs with the tag of
// the peer that calls it, so a line says which peer it comes from.
#pragma once

#include <velka/ipc.h>
#include <velka/vipc.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/host.h"

namespace sim::peer {

// Logs a settings parser's refusal ("bad settings: ...").
void log_bad_settings(const char *tag, const std::string &error);

// Reads the program's board settings with `parse`; false (logged) for bad ones.
template <typename Settings>
bool load_settings(const char *tag,
                   bool (*parse)(const nlohmann::json &, Settings *, std::string *),
                   Settings *out) {
    std::string error;
    if (!parse(host::program_settings(), out, &error)) {
        log_bad_settings(tag, error);
        return false;
    }
    return true;
}

// A peer program: its one port and what it does. Peers define one as a constant and hand
// it to run_peer from main.
struct PeerService {
    const char *tag;     // the peer's log tag
    const char *binary;  // the program's binary: the name its settings' keys go by
    const char *port_name;
    uint32_t max_message;
    uint32_t queue_len;
    // Builds the peer's state from its board settings. False (logged by the peer) or an
    // exception (logged here as bad settings) ends the program with status 1.
    bool (*start)();
    // Optional: a negative status refuses a channel that the port's access check admitted.
    int (*on_connect)(handle_t chan, const app_uuid *peer);
    // One request waits on chan. Negative closes the channel.
    int (*on_message)(handle_t chan);
};

// The main of every peer: starts it, opens its port for any number of channels, logs
// "serving <port>" and runs the event loop. Returns the program's exit status.
//
// A peer serves only the identities its "clients" setting names by board label (for
// example "clients": ["vaultcore"]); every other caller's channel is closed at connect. A
// peer without the setting starts, refuses everyone and says so in its log. A settings key the
// peer does not know (sim/common/board_keys.h) ends it with status 1 before it serves.
int run_peer(const PeerService &service);

// Receives one request of min_len..max_len bytes into buf: its length, or the negative
// status (logged).
int recv_request(const char *tag, handle_t chan, uint32_t min_len, void *buf, uint32_t max_len);

// Sends one reply: the bytes sent, or the negative status (logged). With room_wait_ms above
// 0 a reply that finds the client's queue full waits up to that long for room, each time,
// and a channel that hangs up meanwhile gives ERR_CHANNEL_CLOSED; with 0 a full queue fails
// the send at once.
int send_reply(const char *tag, handle_t chan, const std::vector<uint8_t> &reply,
               int32_t room_wait_ms = 0);

}  // namespace sim::peer
