// What the simulated kernel CDT flag service answers, from its board settings:
//
//   "flags":  {"<flag>": value, ...}   the value of each flag (numbers or "0x..." strings);
//             a flag not listed is answered with result "unknown_flag_status".
//   "unknown_flag_status": the result for an unlisted flag (default -8, ERR_BAD_ARGS).
//   "faults": {"<flag>" or "*": {"mode": MODE, "status": N}, ...}   per flag, "*" for
//             every flag without its own entry. MODE is one of
//               "fail":       8-byte reply with result "status" (default -1);
//               "short":      8-byte reply with result 0 (no body);
//               "wrong_cmd":  a full reply whose cmd is the request's, without bit 0;
//               "wrong_flag": a full reply that echoes the flag plus one;
//               "long":       a 25-byte reply (a full reply and one extra byte);
//               "hang":       no reply; the channel stays open;
//               "close":      the channel is closed without a reply.
//
// Requests are the flag-query records (lib/flag_query): {u32 cmd 2, u32 reserved 0,
// u32 flag}. A request of another length closes the channel; another command gets the
// 8-byte reply with ERR_CMD_UNKNOWN; a non-zero reserved word gets ERR_BAD_ARGS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cdt_peer {

enum class Mode { kNone, kFail, kShort, kWrongCmd, kWrongFlag, kLong, kHang, kClose };

struct Fault {
    Mode mode = Mode::kNone;
    int32_t status = -1;
};

struct Settings {
    std::map<uint32_t, uint64_t> flags;
    int32_t unknown_flag_status = -8;
    std::map<uint32_t, Fault> faults;
    std::optional<Fault> all_flags_fault;
};

bool parse_settings(const nlohmann::json &j, Settings *out, std::string *error);

struct Answer {
    std::optional<std::vector<uint8_t>> reply;
    bool close_channel = false;  // without reply
};

Answer answer_request(const Settings &settings, const std::vector<uint8_t> &request);

}  // namespace cdt_peer
