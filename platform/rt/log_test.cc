// The log printer's rules, its stream on descriptor 2, and the assertion exit.
#define LOG_TAG "log_test"

#include <velka/assert.h>
#include <velka/log.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/rt/log_format.h"

namespace {

// Formats without the compiler's printf checks, so that odd formats can be tried.
std::string fmt(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    velka_rt::log_vformat(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

struct FormatCase {
    const char *what;
    std::function<std::string()> run;
    const char *expected;
};

int g_marker_target = 7;

// The "***" rule, its 'x' marker and the "(disabled)" conversions; a printer that let a
// large value through, printed the marker, or lost its place in the arguments fails.
TEST(LogFormat, HidesLargeNumbersAndDisablesConversions) {
    static int on_stack_like = 0;
    const std::vector<FormatCase> cases = {
        {"upper bound shown", [] { return fmt("%d", 4096); }, "4096"},
        {"above bound hidden", [] { return fmt("%d", 4097); }, "***"},
        {"lower bound shown", [] { return fmt("%d", -4096); }, "-4096"},
        {"below bound hidden", [] { return fmt("%i", -4097); }, "***"},
        {"marker shows, not printed", [] { return fmt("[%dx]", 70000); }, "[70000]"},
        {"marker on a small value", [] { return fmt("%dx!", 5); }, "5!"},
        {"hex in range", [] { return fmt("%x", 0x1000); }, "1000"},
        {"hex hidden", [] { return fmt("%x", 0x1001); }, "***"},
        {"hex marked", [] { return fmt("%xx", 0xdeadbeefu); }, "deadbeef"},
        {"0x before is text", [] { return fmt("0x%x", 0x10); }, "0x10"},
        {"unsigned -1 hidden", [] { return fmt("%u", UINT_MAX); }, "***"},
        {"negative as hex hidden", [] { return fmt("%x", -1); }, "***"},
        {"long hidden", [] { return fmt("%ld", 1L << 40); }, "***"},
        {"long long marked", [] { return fmt("%lldx", 1LL << 40); }, "1099511627776"},
        {"size_t hidden", [] { return fmt("%zu", size_t{5000}); }, "***"},
        {"ssize shown", [] { return fmt("(%zd)", ptrdiff_t{-3}); }, "(-3)"},
        {"char length wraps", [] { return fmt("%hhd", 300); }, "44"},
        {"width", [] { return fmt("%5d|", 12); }, "   12|"},
        {"left width", [] { return fmt("%-5d|", 12); }, "12   |"},
        {"zero pad", [] { return fmt("%08x", 0xff); }, "000000ff"},
        {"star width", [] { return fmt("%*d", 4, 3); }, "   3"},
        {"hidden keeps width", [] { return fmt("%5d|", 5000); }, "  ***|"},
        {"null pointer", [] { return fmt("%p", static_cast<void *>(nullptr)); }, "0x0"},
        {"pointer hidden", [] { return fmt("%p", static_cast<void *>(&on_stack_like)); }, "***"},
        {"pointer marked", [] { return fmt("%px", reinterpret_cast<void *>(uintptr_t{0x12345})); },
         "0x12345"},
        {"double", [] { return fmt("%f|%d", 1.5, 7); }, "(disabled)|7"},
        {"exp and general", [] { return fmt("%e %g %a", 1.0, 2.0, 3.0); },
         "(disabled) (disabled) (disabled)"},
        {"long double", [] { return fmt("%Lf|%d", 1.5L, 8); }, "(disabled)|8"},
        {"wide char", [] { return fmt("%lc|%d", static_cast<wint_t>(L'w'), 9); }, "(disabled)|9"},
        {"wide string", [] { return fmt("%ls|%d", L"wide", 10); }, "(disabled)|10"},
        {"string", [] { return fmt("<%s>", "abc"); }, "<abc>"},
        {"string precision", [] { return fmt("%.2s", "abc"); }, "ab"},
        {"string width", [] { return fmt("%5s", "abc"); }, "  abc"},
        {"null string", [] { return fmt("%s", static_cast<const char *>(nullptr)); }, "(null)"},
        {"char", [] { return fmt("%c%c", 'o', 'k'); }, "ok"},
        {"percent", [] { return fmt("100%%"); }, "100%"},
        {"unknown conversion", [] { return fmt("a%yb"); }, "a%yb"},
        {"trailing percent", [] { return fmt("a%"); }, "a%"},
        {"no write through %n", [] { return fmt("ab%ncd", &g_marker_target); }, "abcd"},
        {"prefix of a log line", [] { return fmt("%s: %d: text\n", "tag", 140); },
         "tag: 140: text\n"},
    };
    for (const FormatCase &c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
    }
    EXPECT_EQ(g_marker_target, 7);
}

// A cut output still reports its whole length and stays terminated.
TEST(LogFormat, CutsAtTheBufferAndReportsTheLength) {
    char buf[4];
    EXPECT_EQ(velka_rt::log_format(buf, sizeof(buf), "%s", "abcdef"), 6u);
    EXPECT_STREQ(buf, "abc");
}

// Descriptor 2 as a datagram socket: each write arrives as one datagram, so the test sees
// how the stream cut its writes. A printer that wrote piecewise or held a line fails.
class LogStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        saved_ = dup(2);
        ASSERT_GE(dup2(fds_[0], 2), 0);
    }
    void TearDown() override {
        dup2(saved_, 2);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                return out;
            }
            out.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(LogStreamTest, OneWritePerLine) {
    velka_log("part one, ");
    velka_log("part %d\n", 2);
    velka_log("line three\nline four\n");
    int line = __LINE__ + 1;
    VLOG("value %d\n", 5);
    std::vector<std::string> expected = {"part one, part 2\n", "line three\n", "line four\n",
                                         "log_test: " + std::to_string(line) + ": value 5\n"};
    EXPECT_EQ(writes(), expected);
}

// exit() must not lose a line still in the buffer.
TEST(LogExit, ExitFlushesAPartialLine) {
    EXPECT_EXIT(
        {
            velka_log("no line end");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "no line end");
}

// A failed assertion names condition, file (no directory or extension), function and line,
// and ends with 127.
TEST(LogExit, AssertionPrintsAndEndsWith127) {
    EXPECT_EXIT(
        {
            velka_log("pending ");
            VASSERT(1 + 1 == 3);
        },
        ::testing::ExitedWithCode(127),
        "pending Assert fail: 1 \\+ 1 == 3 \\(log_test: TestBody: [0-9]+\\)\n");
}

}  // namespace
