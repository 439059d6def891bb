// The SMC service's decoding of LDFW calls, its per-id state and its failure rules.
#include "sim/peers/smc/ldfw.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::smc {
namespace {

std::vector<uint8_t> request(uint64_t fid, uint64_t a1, uint64_t a2, uint64_t a3) {
    uint64_t regs[4] = {fid, a1, a2, a3};
    std::vector<uint8_t> out(32);
    std::memcpy(out.data(), regs, 32);
    return out;
}

std::vector<uint8_t> prot(uint32_t id, bool enable) {
    return request(kLdfwProtSmcId, 0, id, enable ? 1 : 0);
}

struct Decoded {
    uint64_t r0;
    int32_t status;
};

Decoded decode(const Action &a) {
    EXPECT_FALSE(a.close);
    EXPECT_EQ(a.reply.size(), kSmcReplySize);
    Decoded d{};
    std::memcpy(&d.r0, a.reply.data(), 8);
    std::memcpy(&d.status, a.reply.data() + 32, 4);
    return d;
}

Action call(Ldfw &l, const std::vector<uint8_t> &req, nlohmann::json *rec = nullptr) {
    return l.handle(req.data(), req.size(), rec);
}

// Catches a service that loses track of a protection id or mixes up ids.
TEST(Ldfw, KeepsStatePerProtectionId) {
    Ldfw l(nlohmann::json::object());
    nlohmann::json rec;
    Decoded d = decode(call(l, prot(14, true), &rec));
    EXPECT_EQ(d.r0, 0u);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(l.is_protected(14));
    EXPECT_FALSE(l.is_protected(15));
    EXPECT_EQ(rec["prot_id"], 14);
    EXPECT_EQ(rec["enable"], true);
    EXPECT_EQ(rec["protected"], true);
    EXPECT_EQ(rec["fid"], kLdfwProtSmcId);
    decode(call(l, prot(14, false)));
    EXPECT_FALSE(l.is_protected(14));
}

// Catches a service that answers malformed or foreign calls as successful switches.
TEST(Ldfw, RejectsWhatItDoesNotKnow) {
    Ldfw l(nlohmann::json::object());
    std::vector<uint8_t> shortreq(20, 0);
    EXPECT_EQ(decode(call(l, shortreq)).status, -32);
    EXPECT_EQ(decode(call(l, request(0x82002011, 0, 14, 1))).r0, kSmcNotSupported);
    EXPECT_EQ(decode(call(l, request(kLdfwProtSmcId, 0, 14, 2))).r0, kLdfwErrInvalid);
    EXPECT_FALSE(l.is_protected(14));
}

// Catches failure switches that act on the wrong calls, or change state when LDFW refused.
TEST(Ldfw, FailureRulesMatchAndCount) {
    Ldfw l(nlohmann::json::parse(R"({"fail": [
        {"prot_id": 15, "op": "enable", "times": 1, "ldfw_result": 5},
        {"prot_id": 16, "smc_status": -3},
        {"prot_id": 18, "reply_size": 20},
        {"prot_id": 19, "close": true}]})"));
    Decoded d = decode(call(l, prot(15, true)));
    EXPECT_EQ(d.r0, 5u);
    EXPECT_FALSE(l.is_protected(15));
    EXPECT_EQ(decode(call(l, prot(15, true))).r0, 0u);  // the one failure is spent
    EXPECT_TRUE(l.is_protected(15));

    d = decode(call(l, prot(16, true)));
    EXPECT_EQ(d.status, -3);
    EXPECT_FALSE(l.is_protected(16));

    Action a = call(l, prot(18, true));
    EXPECT_FALSE(a.close);
    EXPECT_EQ(a.reply.size(), 20u);
    EXPECT_TRUE(l.is_protected(18));

    nlohmann::json rec;
    EXPECT_TRUE(call(l, prot(19, true), &rec).close);
    EXPECT_EQ(rec["action"], "close");

    EXPECT_EQ(decode(call(l, prot(14, true))).r0, 0u);  // unmatched ids are served
}

// Catches rules that are accepted although they say nothing or two things.
TEST(Ldfw, RefusesAmbiguousRules) {
    EXPECT_THROW(Ldfw(nlohmann::json::parse(R"({"fail": [{"prot_id": 1}]})")),
                 std::invalid_argument);
    EXPECT_THROW(Ldfw(nlohmann::json::parse(R"({"fail": [{"close": true, "smc_status": 1}]})")),
                 std::invalid_argument);
}

}  // namespace
}  // namespace sim::smc
