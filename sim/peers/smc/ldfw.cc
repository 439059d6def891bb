/*
 * Settings become an ordered rule list once, at construction; after that only the rules' remaining
 * counts and the protection map change. Each request of the right size is classified, matched
 * against the rules, applied to the map and then encoded, in that order, so a rule can stop a
 * switch or spoil only its answer. Requests share the counts and the map, so their order matters.
 */
#include "sim/peers/smc/ldfw.h"

#include <cstring>
#include <stdexcept>

namespace sim::smc {

namespace {

constexpr int32_t kErrBadLen = -32;

// The four registers fill bytes 0 to 31 and the status bytes 32 to 35, copied in host byte order.
std::vector<uint8_t> encode_reply(const uint64_t regs[4], int32_t status) {
    std::vector<uint8_t> out(kSmcReplySize);
    std::memcpy(out.data(), regs, 32);
    std::memcpy(out.data() + 32, &status, sizeof(status));
    return out;
}

bool parse_op(const std::string &op) {
    if (op == "enable") {
        return true;
    }
    if (op == "disable") {
        return false;
    }
    throw std::invalid_argument("smc: rule op must be enable or disable");
}

}  // namespace

Ldfw::Ldfw(const nlohmann::json &settings) {
    if (!settings.contains("fail")) {
        return;
    }
    for (const auto &j : settings.at("fail")) {
        Rule r;
        if (j.contains("prot_id")) {
            r.prot_id = j["prot_id"].get<uint32_t>();
        }
        if (j.contains("op")) {
            r.enable = parse_op(j["op"].get<std::string>());
        }
        if (j.contains("times")) {
            r.times = j["times"].get<uint64_t>();
        }
        int kinds = 0;
        if (j.contains("ldfw_result")) {
            r.ldfw_result = j["ldfw_result"].get<uint32_t>();
            kinds++;
        }
        if (j.contains("smc_status")) {
            r.smc_status = j["smc_status"].get<int32_t>();
            kinds++;
        }
        if (j.contains("reply_size")) {
            r.reply_size = j["reply_size"].get<size_t>();
            kinds++;
        }
        if (j.value("close", false)) {
            r.close = true;
            kinds++;
        }
        // An explicit "close": false does not count as a failure, so a rule with nothing else is
        // rejected.
        if (kinds != 1) {
            throw std::invalid_argument("smc: each fail rule needs exactly one failure");
        }
        rules_.push_back(r);
    }
}

// Matching uses up one of the rule's counted calls, so call this once per request. The returned
// pointer stays valid because the list is not changed after construction.
Ldfw::Rule *Ldfw::match(bool prot_call, uint32_t prot_id, bool enable) {
    for (Rule &r : rules_) {
        // A spent rule stays in the list but is passed over, letting a later one match.
        if (r.times && *r.times == 0) {
            continue;
        }
        bool filtered = r.prot_id || r.enable;
        if (filtered && !prot_call) {
            continue;
        }
        if ((r.prot_id && *r.prot_id != prot_id) || (r.enable && *r.enable != enable)) {
            continue;
        }
        if (r.times) {
            --*r.times;
        }
        return &r;
    }
    return nullptr;
}

// An id that was never switched reads as off and is not added to the map.
bool Ldfw::is_protected(uint32_t prot_id) const {
    auto it = protected_.find(prot_id);
    return it != protected_.end() && it->second;
}

Action Ldfw::handle(const uint8_t *data, size_t len, nlohmann::json *record) {
    nlohmann::json rec;
    rec["len"] = len;
    uint64_t in[4] = {0, 0, 0, 0};
    uint64_t out[4] = {0, 0, 0, 0};
    int32_t status = 0;
    Action action;

    // Returns before matching, so a 31-byte message uses up no rule.
    if (len != kSmcRequestSize) {
        status = kErrBadLen;
        action.reply = encode_reply(out, status);
        rec["status"] = status;
        rec["action"] = "reply";
        if (record) {
            *record = rec;
        }
        return action;
    }
    std::memcpy(in, data, sizeof(in));
    rec["fid"] = in[0];
    rec["args"] = {in[1], in[2], in[3]};

    bool prot_call = in[0] == kLdfwProtSmcId;
    uint32_t prot_id = static_cast<uint32_t>(in[2]);
    bool valid_switch = prot_call && (in[3] == 0 || in[3] == 1);
    bool enable = in[3] == 1;
    if (valid_switch) {
        rec["prot_id"] = prot_id;
        rec["enable"] = enable;
    }

    // A protection call with switch argument 2 counts as unfiltered here, so only rules without
    // filters can match it.
    const Rule *rule = match(valid_switch, prot_id, enable);
    bool switches = valid_switch;
    // Tests presence, not value: an "ldfw_result" of 0 also prevents the switch.
    if (rule && (rule->ldfw_result || rule->smc_status)) {
        switches = false;
    }
    if (!prot_call) {
        out[0] = kSmcNotSupported;
    } else if (!valid_switch) {
        out[0] = kLdfwErrInvalid;
    }
    if (rule && rule->ldfw_result) {
        out[0] = *rule->ldfw_result;
    }
    if (rule && rule->smc_status) {
        status = *rule->smc_status;
        out[0] = 0;
    }
    // Done before the reply is shaped, so the new state holds even if the channel is then closed.
    if (switches) {
        protected_[prot_id] = enable;
    }
    rec["result"] = static_cast<uint32_t>(out[0]);
    rec["status"] = status;
    if (valid_switch) {
        rec["protected"] = is_protected(prot_id);
    }

    if (rule && rule->close) {
        action.close = true;
        rec["action"] = "close";
    } else {
        action.reply = encode_reply(out, status);
        if (rule && rule->reply_size) {
            // Size 8 keeps only the first register; 40 appends four zero bytes.
            action.reply.resize(*rule->reply_size, 0);
        }
        rec["action"] = "reply";
        rec["reply_size"] = action.reply.size();
    }
    if (record) {
        *record = rec;
    }
    return action;
}

}  // namespace sim::smc
