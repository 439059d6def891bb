#include "sim/peers/anchor/anchor_core.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::anchor {
namespace {

std::vector<uint8_t> derive_request(uint32_t out_len, uint8_t version, uint8_t source,
                                    const std::string &context) {
    std::vector<uint8_t> r(16);
    uint32_t words[3] = {4, out_len, (uint32_t)context.size()};
    memcpy(r.data(), words, 12);
    r[12] = version;
    r[13] = source;
    r.insert(r.end(), context.begin(), context.end());
    return r;
}

int32_t status_of(const Answer &a) {
    int32_t s = 0;
    memcpy(&s, a.bytes.data() + 4, 4);
    return s;
}

// Catches a derivation that ignores the version or the context, or is not repeatable.
TEST(AnchorCore, DerivationDependsOnVersionAndContextOnly) {
    AnchorCore core(nlohmann::json::object());
    auto a = core.handle(derive_request(32, 5, 1, "ctx"));
    auto b = core.handle(derive_request(32, 5, 2, "ctx"));
    auto c = core.handle(derive_request(32, 4, 1, "ctx"));
    auto d = core.handle(derive_request(32, 5, 1, "ctz"));
    ASSERT_EQ(a.bytes.size(), 40u);
    EXPECT_EQ(status_of(a), 0);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_NE(a.bytes, c.bytes);
    EXPECT_NE(a.bytes, d.bytes);
}

// Catches a service that derives keys for versions the device has not reached.
TEST(AnchorCore, RefusesVersionAboveCurrent) {
    AnchorCore core(nlohmann::json::parse(R"({"running_version": 3, "committed_version": 2})"));
    EXPECT_EQ(status_of(core.handle(derive_request(16, 3, 1, "x"))), 0);
    EXPECT_EQ(status_of(core.handle(derive_request(16, 3, 2, "x"))), -17);
    EXPECT_EQ(status_of(core.handle(derive_request(16, 1, 9, "x"))), -7);
    auto bad_len = derive_request(16, 1, 1, "x");
    bad_len.push_back(0);
    EXPECT_EQ(status_of(core.handle(bad_len)), -32);
}

// Catches fault switches that do not shape the reply the way tests rely on.
TEST(AnchorCore, FaultModesShapeTheReply) {
    AnchorCore core(nlohmann::json::parse(R"({"faults": [
        {"op": 5, "mode": "short", "count": 1},
        {"op": 5, "mode": "status", "status": 3, "count": 1},
        {"op": 4, "mode": "tiny", "count": 1},
        {"op": 4, "mode": "hang", "count": 1}]})"));
    std::vector<uint8_t> versions = {5, 0, 0, 0};
    EXPECT_EQ(core.handle(versions).bytes.size(), 23u);
    auto with_status = core.handle(versions);
    EXPECT_EQ(with_status.bytes.size(), 24u);
    EXPECT_EQ(status_of(with_status), 3);
    EXPECT_EQ(core.handle(versions).bytes.size(), 24u);  // faults spent
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).bytes.size(), 7u);
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).kind, Answer::kHang);
    EXPECT_EQ(core.handle(derive_request(16, 1, 1, "x")).bytes.size(), 24u);
}

}  // namespace
}  // namespace sim::anchor
