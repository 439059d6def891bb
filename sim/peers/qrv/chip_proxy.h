// The security chip behind its proxy port "com.corvale.lpb.qrv", as the simulated device's
// peer: the request logic, apart from the IPC around it.
//
// A request is the 16-byte header {0, app, command, reply capacity} and a serialised
// request message; a reply is {0, transport status, app status} and a serialised reply of
// at most the capacity. The chip's state: `production` (from the settings) and the key
// provisioned in this run (only its SHA-256 is kept). Commands are served from one table
// (app, command, name, request type, handler), the peer's own, of every command that takes
// a request; two have a handler:
//   zhc (1) 0 GetState: GetStateResponse with production_status = production.
//   lockwright (2) 25 ProvisionPresharedSecret: result_code from the settings; with 0 the
//     key is taken (provisioned).
// Any other command: app status 0 and no payload. Every request is first decoded as its
// command's request type and the record keeps, per command, that type's name and how many
// requests decoded or failed to. A request that does not parse as its command's type gets
// app status 5 and no payload; a request shorter than its header, or a reply that would not
// fit the capacity, gets the 8-byte failure reply {0, -32} or {0, -10}.
//
// Settings: "production" (bool, default false), "result_code" (i32, default 0), "clients"
// (identity labels; the peer skeleton admits only those, see run_peer), "record_file" (a file,
// relative to the run directory, that gets every request's bytes in hex, one line each; test boards
// only), "answers" (below), "faults" (a list, below).
//
// An answer scripts what one command replies to a request that decodes: {"app": N,
// "command": N, "status": app status (default 0), "payload": hex (default none)}; the
// command's own handler does not run (a scripted ProvisionPresharedSecret provisions
// nothing).
//
// A fault is {"app": N or "any", "command": N or "any", "mode": M, "count": C (default:
// every time), ...}; the first that matches a request applies:
//   "transport"  reply {0, "status"} ("len" 8) or {0, "status", 0} ("len" 12, default)
//   "app_status" answer normally but with app status "status"
//   "tiny"       a reply of "len" bytes, below 8 (default 7)
//   "short"      a success reply cut to "len" bytes, 8 to 11 (default 8)
//   "long"       a success reply of 12 + capacity + 1 bytes
//   "payload"    app status 0 and the payload "hex" (for malformed replies)
//   "late"       answer normally after "delay_ms" (default 6000) milliseconds
//   "hang"       never answer this request
//   "close"      close the channel instead of answering
//   "refuse"     close every new channel at once (app and command are ignored)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velka/types.h>

#include "base/lib/qrv/proto/message_types.h"

namespace sim::qrv {

using Bytes = std::vector<uint8_t>;

constexpr char kPortName[] = "com.corvale.lpb.qrv";
constexpr uint32_t kMaxMessage = 4096;

// What the peer does with one request.
struct Answer {
    enum Kind { kReply, kHang, kClose } kind = kReply;
    Bytes bytes;            // the reply, for kReply
    uint32_t delay_ms = 0;  // wait this long before replying
};

class ChipProxy;
// One served command: its reply payload from the request payload; sets *app_status.
using CommandHandler = Bytes (ChipProxy::*)(const Bytes &payload, uint32_t *app_status);

struct Command {
    uint32_t app;
    uint32_t command;
    const char *name;  // the request type's name without "Request"
    qrv_prototype_fn request_type;
    CommandHandler handler;  // null: app status 0 and no payload
};

class ChipProxy {
public:
    // Throws std::invalid_argument for bad settings.
    explicit ChipProxy(const nlohmann::json &settings);

    Answer handle(const Bytes &request);
    // Whether a new channel is admitted: false while a refuse fault lasts. Who may connect
    // at all is the peer skeleton's "clients" check, before this.
    bool admit_channel();

    // The record RUN/chip-state.json holds: production, provisioned, kak_sha256 (hex, or
    // null), calls per command ("app/command" -> count), and the decoded requests per
    // command ("app/command" -> {"type": full type name or null, "decoded": count,
    // "failed": count}).
    nlohmann::json state() const;
    const std::string &record_file() const {
        return record_file_;
    }

    Bytes get_state(const Bytes &payload, uint32_t *app_status);
    Bytes provision_preshared_secret(const Bytes &payload, uint32_t *app_status);

private:
    struct Fault {
        std::optional<uint32_t> app;      // none: any app
        std::optional<uint32_t> command;  // none: any command
        std::string mode;
        std::optional<int64_t> count;  // none: every time
        nlohmann::json params;
    };
    struct Scripted {
        uint32_t app_status = 0;
        Bytes payload;
    };
    struct Decoded {
        std::string type;  // empty: the command has no request type
        uint64_t decoded = 0;
        uint64_t failed = 0;
    };
    Fault *find_fault(uint32_t app, uint32_t command, bool refuse);
    bool decode(uint32_t app, uint32_t command, const Bytes &payload);
    // The reply payload and *app_status of a request that decoded or not.
    Bytes serve(uint32_t app, uint32_t command, const Bytes &payload, bool decoded,
                uint32_t *app_status);

    bool production_ = false;
    int32_t result_code_ = 0;
    bool provisioned_ = false;
    std::string kak_sha256_;
    std::map<std::string, uint64_t> calls_;
    std::string record_file_;
    std::vector<Fault> faults_;
    std::map<std::string, Scripted> answers_;  // "app/command" ->
    std::map<std::string, Decoded> decoded_;   // "app/command" ->
};

// The commands that take a request, each with its type (and, for two, a handler).
const std::vector<Command> &chip_commands();

// Reply bytes: {0, transport, app} then the payload.
Bytes make_reply(uint32_t transport, uint32_t app_status, const Bytes &payload);

}  // namespace sim::qrv
