// The flag-query clients against a port the test answers itself (in-process fake kernel).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/cdt/cdt.h"
#include "lib/system_state/system_state.h"
#include "platform/vipc/fake_kernel.h"

namespace fk = fake_kernel;

namespace {

// Builds the wire bytes of a reply. Without a flag it is the bare 8-byte header; with one it grows
// to 24 bytes: flag at 8, zero padding at 12, value at 16. Then extra appends zero bytes, so
// reply_bytes(3, 0, 1, 1, 1) is 25 bytes, one over the longest reply the client takes.
fk::Bytes reply_bytes(uint32_t cmd, int32_t result, std::optional<uint32_t> flag = std::nullopt,
                      uint64_t value = 0, size_t extra = 0) {
    fk::Bytes out(8);
    memcpy(out.data(), &cmd, 4);
    memcpy(out.data() + 4, &result, 4);
    if (flag) {
        out.resize(24);
        memcpy(out.data() + 8, &*flag, 4);
        memcpy(out.data() + 16, &value, 8);
    }
    out.resize(out.size() + extra);
    return out;
}

struct Case {
    const char *name;
    fk::Bytes reply;  // empty: no reply at all
    int want_rc;
    std::vector<std::string> want_log;  // substrings, in order
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its name
// rather than as a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class FlagQueryTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fk::reset();
    }
};

// Catches a client that accepts a malformed or failed reply, or logs the wrong lines.
TEST_P(FlagQueryTest, CdtReplyChecks) {
    const Case &c = GetParam();
    std::vector<fk::Bytes> requests;
    fk::serve(CDT_SERVICE_PORT, {[&](handle_t srv, const fk::Bytes &req) {
                  requests.push_back(req);
                  if (!c.reply.empty()) {
                      fk::reply(srv, c.reply);
                  }
              }});
    // A marker no scripted reply carries, so that a write to value on a failure path shows up
    // below.
    uint64_t value = 0x5555;
    testing::internal::CaptureStderr();
    int rc = cdt_service_get_flag(1, &value);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, c.want_rc);
    if (rc == 0) {
        EXPECT_EQ(value, 0x1122334455667788u);
    } else {
        EXPECT_EQ(value, 0x5555u) << "value touched on failure";
    }
    // Fatal, because the next check indexes requests[0]; it also catches a query sent twice or not
    // at all.
    ASSERT_EQ(requests.size(), 1u);
    // Three little-endian words: command 2, reserved 0, flag 1.
    EXPECT_EQ(requests[0], (fk::Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    size_t pos = 0;
    for (const auto &want : c.want_log) {
        size_t at = log.find(want, pos);
        EXPECT_NE(at, std::string::npos) << "missing \"" << want << "\" in:\n" << log;
        // The next search starts at this match, which enforces the order; after a miss pos stays
        // put, so the remaining substrings are still checked.
        pos = at == std::string::npos ? pos : at;
    }
    // Every query closes its channel.
    EXPECT_EQ(fk::open_handle_count(), 0);
}

// The good command is 3, the request's 2 with the low bit set. Result 5 comes back unchanged
// despite a full body, since the result is checked first; a bare header with result 0 leaves 8 - 8
// = 0 body bytes and gives -20. A wrong command fails in the inner step, so both routines log it.
// The last argument names the tests, so case names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, FlagQueryTest,
    ::testing::Values(
        Case{"ok", reply_bytes(3, 0, 1, 0x1122334455667788u), 0, {}},
        Case{"failed_result",
             reply_bytes(3, -17),
             -17,
             {"lib_cdt: ", "cdt_service_get_flag: request failed (-17)"}},
        Case{"positive_result", reply_bytes(3, 5, 1, 9), 5, {"request failed (5)"}},
        Case{"ok_without_body",
             reply_bytes(3, 0),
             -20,
             {"cdt_service_get_flag: bad response size (0)"}},
        Case{"wrong_flag",
             reply_bytes(3, 0, 2, 1),
             -20,
             {"cdt_service_get_flag: bad response flag (2)"}},
        Case{"wrong_cmd",
             reply_bytes(2, 0, 1, 1),
             -7,
             {"cdt_service_send_req: invalid response id (0x2) for cmd (0x2)",
              "cdt_service_send_req: failed read_msg (-7)",
              "cdt_service_get_flag: request failed (-7)"}},
        Case{"too_long",
             reply_bytes(3, 0, 1, 1, 1),
             -32,
             {"failed read_msg (-32)", "request failed (-32)"}},
        Case{"too_short", fk::Bytes{3, 0, 0, 0, 0, 0, 0}, -32, {"failed read_msg (-32)"}},
        // The fake kernel's wait fails at once when nothing is queued.
        Case{"no_reply", {}, -13, {"failed read_msg (-13)", "request failed (-13)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Catches a connect failure reported as anything but ERR_IO, or a channel left behind.
TEST(FlagQuery, ConnectFailureIsIoError) {
    // No port is served after the reset, so the connect itself fails.
    fk::reset();
    uint64_t value = 7;
    testing::internal::CaptureStderr();
    int rc = cdt_service_get_flag(0, &value);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -20);
    EXPECT_EQ(value, 7u);
    EXPECT_NE(log.find("cdt_service_send_req: failed to connect"), std::string::npos) << log;
    EXPECT_NE(log.find("cdt_service_get_flag: request failed (-20)"), std::string::npos) << log;
    EXPECT_EQ(fk::open_handle_count(), 0);
}

// Catches the system-state client asking the wrong port or logging under the CDT names.
TEST(FlagQuery, SystemStateClientHasItsOwnPortAndNames) {
    fk::reset();
    // Only this port is served, so a client asking another would fail to connect and return -20,
    // not -7.
    fk::serve(SYSTEM_STATE_PORT,
              {[&](handle_t srv, const fk::Bytes &) { fk::reply(srv, reply_bytes(3, -7)); }});
    uint64_t value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(system_state_get_flag(SYS_STATE_FLAG_PROV, &value), -7);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("lib_system_state: "), std::string::npos) << log;
    EXPECT_NE(log.find("system_state_get_flag: request failed (-7)"), std::string::npos) << log;
}

}  // namespace
