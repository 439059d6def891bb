/*
 * Turns board settings into flag-query replies in two steps. parse_settings() runs first and
 * reduces JSON to a Settings value; answer_request() then computes each Answer from that value and
 * the request bytes alone, so nothing carries over between requests. It checks length, command and
 * request shape before it looks for a fault, and a fault takes precedence over whether the flag is
 * listed. The caller does the channel work: an Answer says only what to send, or to close, or
 * neither.
 */
#include "sim/peers/cdt/cdt_behaviour.h"

#include <cstring>
#include <stdexcept>

#include "lib/flag_query/flag_query.h"

namespace cdt_peer {

namespace {

// Results for requests rejected before the fault lookup, so settings cannot change them.
constexpr int32_t kErrBadArgs = -8;
constexpr int32_t kErrCmdUnknown = -30;

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
uint64_t number(const nlohmann::json &v) {
    if (v.is_string()) {
        return std::stoull(v.get<std::string>(), nullptr, 0);
    }
    // Needed because the JSON library throws when a boolean is read as uint64_t.
    if (v.is_boolean()) {
        return v.get<bool>() ? 1 : 0;
    }
    return v.get<uint64_t>();
}

Mode parse_mode(const std::string &name) {
    static const std::map<std::string, Mode> kModes = {
        {"none", Mode::kNone},
        {"fail", Mode::kFail},
        {"short", Mode::kShort},
        {"wrong_cmd", Mode::kWrongCmd},
        {"wrong_flag", Mode::kWrongFlag},
        {"long", Mode::kLong},
        {"hang", Mode::kHang},
        {"close", Mode::kClose},
    };
    auto it = kModes.find(name);
    if (it == kModes.end()) {
        // parse_settings() catches this and returns the text as its error.
        throw std::runtime_error("unknown fault mode '" + name + "'");
    }
    return it->second;
}

Fault parse_fault(const nlohmann::json &j) {
    Fault f;
    // "mode" is required, since at() throws without it; "status" matters only to kFail.
    f.mode = parse_mode(j.at("mode").get<std::string>());
    if (j.contains("status")) {
        f.status = j.at("status").get<int32_t>();
    }
    return f;
}

std::vector<uint8_t> header_reply(uint32_t cmd, int32_t result) {
    flag_query_reply_header hdr = {cmd, result};
    std::vector<uint8_t> out(sizeof(hdr));
    memcpy(out.data(), &hdr, sizeof(hdr));
    return out;
}

std::vector<uint8_t> full_reply(uint32_t cmd, uint32_t flag, uint64_t value) {
    std::vector<uint8_t> out = header_reply(cmd, 0);
    flag_query_reply_body body = {flag, 0, value};
    // The resize keeps the 8 header bytes and makes room for the 16-byte body, 24 in total.
    out.resize(FLAG_QUERY_REPLY_MAX_LEN);
    memcpy(out.data() + sizeof(flag_query_reply_header), &body, sizeof(body));
    return out;
}

}  // namespace

bool parse_settings(const nlohmann::json &j, Settings *out, std::string *error) {
    // Filled locally and copied out only at the end, so a failed parse leaves *out untouched.
    Settings s;
    try {
        if (j.contains("flags")) {
            for (const auto &[key, value] : j.at("flags").items()) {
                s.flags[static_cast<uint32_t>(std::stoul(key, nullptr, 0))] = number(value);
            }
        }
        if (j.contains("unknown_flag_status")) {
            s.unknown_flag_status = j.at("unknown_flag_status").get<int32_t>();
        }
        if (j.contains("faults")) {
            for (const auto &[key, value] : j.at("faults").items()) {
                // Tested before the key is converted, because stoul() throws on "*".
                if (key == "*") {
                    s.all_flags_fault = parse_fault(value);
                } else {
                    s.faults[static_cast<uint32_t>(std::stoul(key, nullptr, 0))] =
                        parse_fault(value);
                }
            }
        }
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
    *out = s;
    return true;
}

Answer answer_request(const Settings &settings, const std::vector<uint8_t> &request) {
    Answer answer;
    flag_query_request req = {};
    // Keeps the copy below inside req. Lengths 8 to 11 pass with the absent flag bytes zero, so an
    // unknown command is still reported as such; with the known command they get kErrBadArgs.
    if (request.size() < 8 || request.size() > sizeof(req)) {
        answer.close_channel = true;
        return answer;
    }
    memcpy(&req, request.data(), request.size());
    // Bit 0 marks a reply: command 2 is answered as 3.
    const uint32_t reply_cmd = req.cmd | 1u;
    if (req.cmd != FLAG_QUERY_GET_FLAG) {
        answer.reply = header_reply(reply_cmd, kErrCmdUnknown);
        return answer;
    }
    if (request.size() != sizeof(req) || req.reserved != 0) {
        answer.reply = header_reply(reply_cmd, kErrBadArgs);
        return answer;
    }
    Fault fault;
    // A flag's own entry replaces the "*" one entirely, so an entry with mode "none" exempts that
    // flag.
    if (auto it = settings.faults.find(req.flag); it != settings.faults.end()) {
        fault = it->second;
    } else if (settings.all_flags_fault) {
        fault = *settings.all_flags_fault;
    }
    auto value_it = settings.flags.find(req.flag);
    // Faults that send a full reply also work for unlisted flags, which then carry value 0.
    const uint64_t value = value_it != settings.flags.end() ? value_it->second : 0;
    switch (fault.mode) {
        case Mode::kFail:
            answer.reply = header_reply(reply_cmd, fault.status);
            return answer;
        case Mode::kShort:
            answer.reply = header_reply(reply_cmd, 0);
            return answer;
        case Mode::kWrongCmd:
            answer.reply = full_reply(req.cmd, req.flag, value);
            return answer;
        case Mode::kWrongFlag:
            answer.reply = full_reply(reply_cmd, req.flag + 1, value);
            return answer;
        case Mode::kLong:
            answer.reply = full_reply(reply_cmd, req.flag, value);
            answer.reply->push_back(0);
            return answer;
        case Mode::kHang:
            // Neither reply nor close_channel is set, which is how the caller recognises a hang.
            return answer;
        case Mode::kClose:
            answer.close_channel = true;
            return answer;
        case Mode::kNone:
            break;
    }
    if (value_it == settings.flags.end()) {
        answer.reply = header_reply(reply_cmd, settings.unknown_flag_status);
        return answer;
    }
    answer.reply = full_reply(reply_cmd, req.flag, value);
    return answer;
}

}  // namespace cdt_peer
