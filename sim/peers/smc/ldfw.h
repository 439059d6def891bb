// The kernel's SMC service with LDFW behind it, as a pure state machine: one request
// message in, one action out. The peer program (smc_peer.cc) carries the action out on the
// channel.
//
// Requests are one smc_msg (32 bytes: function id and three arguments, little-endian u64).
// LDFW knows one call, LDFW_PROT_SMC_ID 0x82002010 (fid, 0, protection id, 1 enable /
// 0 disable), and keeps the protection state of each protection id (off at start).
// Replies are one smc_msg (r0 = LDFW's result in the low 32 bits) and the service's i32
// status, 36 bytes.
//
// What the service answers besides a protection switch: a message that is not 32 bytes
// gets status ERR_BAD_LEN; another function id gets r0 = SMC_NOT_SUPPORTED (-1), status 0;
// a protection call whose switch argument is neither 0 nor 1 gets r0 = LDFW_ERR_INVALID
// (-2). None of these changes a state.
//
// Not modelled: any SMC other than the protection switch, what a protection switch does
// in the SoC, LDFW refusing a switch to the state it already has (it accepts it).
//
// Failure rules (settings "fail": a list, first matching rule with calls left wins):
//   {"prot_id": N, "op": "enable"|"disable", "times": N,    <- all three optional filters
//    one of: "ldfw_result": V    r0 = V, status 0; LDFW does not switch
//            "smc_status": S     status S (r0 = 0); the call does not reach LDFW
//            "reply_size": N     the reply is cut or zero-padded to N bytes; LDFW switches
//            "close": true       the channel is closed without a reply; LDFW switches}
// "times" counts the calls the rule fails (default: every matching call). A rule with a
// filter matches protection calls only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::smc {

inline constexpr uint64_t kLdfwProtSmcId = 0x82002010u;
inline constexpr uint64_t kSmcNotSupported = 0xffffffffffffffffull;
inline constexpr uint64_t kLdfwErrInvalid = 0xfffffffffffffffeull;
inline constexpr size_t kSmcRequestSize = 32;
inline constexpr size_t kSmcReplySize = 36;

struct Action {
    bool close = false;          // close the channel without replying
    std::vector<uint8_t> reply;  // the bytes to send otherwise
};

class Ldfw {
public:
    // Throws std::invalid_argument for malformed rules.
    explicit Ldfw(const nlohmann::json &settings);

    // Handles one request; record (when not null) receives a JSON description of the call
    // and of what was answered.
    Action handle(const uint8_t *data, size_t len, nlohmann::json *record);

    bool is_protected(uint32_t prot_id) const;

private:
    struct Rule {
        std::optional<uint32_t> prot_id;
        std::optional<bool> enable;
        std::optional<uint64_t> times;
        std::optional<uint32_t> ldfw_result;
        std::optional<int32_t> smc_status;
        std::optional<size_t> reply_size;
        bool close = false;
    };

    Rule *match(bool prot_call, uint32_t prot_id, bool enable);

    std::vector<Rule> rules_;
    std::map<uint32_t, bool> protected_;
};

}  // namespace sim::smc
