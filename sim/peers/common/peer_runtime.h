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

// Creates a handle set and registers `port` with `callbacks` on it, for any number of
// channels. 0 with *out set, or the failed step's status (logged).
int open_service(const char *tag, const port_def &port, const service_callbacks &callbacks,
                 vipc_handle_set **out);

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
