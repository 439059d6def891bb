// velkactl's command table, option handling and shared decoding helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/run_dir.h"

namespace velkactl {
namespace {

std::string g_seen;

int run_echo(Invocation &inv) {
    g_seen = inv.run_dir;
    for (const std::string &a : inv.args) {
        g_seen += "|" + a;
    }
    return kExitOk;
}

const Subcommand kGroup[] = {
    {"echo", "print the words", "usage: velkactl grp echo WORDS", run_echo},
};

}  // namespace
}  // namespace velkactl

VELKACTL_COMMAND(leaf, "leaf", "a leaf command", "usage: velkactl leaf WORDS", velkactl::run_echo);
VELKACTL_COMMAND_GROUP(grp, "grp", "a group of commands", velkactl::kGroup);

namespace velkactl {
namespace {

struct CliCase {
    const char *what;
    std::vector<std::string> argv;
    int status;
    const char *out;  // substring expected on stdout ("" for none)
    const char *err;  // substring expected on stderr ("" for none)
    const char *seen;
};

// Help on every level goes to stdout with status 0; usage errors go to stderr with a
// non-zero status; the run directory reaches the command.
TEST(VelkactlCli, HelpErrorsAndDispatch) {
    setenv("VELKA_RUN_DIR", "/env/dir", 1);
    const std::vector<CliCase> cases = {
        {"top help lists commands", {"--help"}, kExitOk, "grp ", "", nullptr},
        {"no command", {}, kExitUsage, "", "usage: velkactl", nullptr},
        {"unknown command", {"nope"}, kExitUsage, "", "unknown command 'nope'", nullptr},
        {"unknown option", {"--bogus", "leaf"}, kExitUsage, "", "unknown option", nullptr},
        {"run dir missing", {"--run-dir"}, kExitUsage, "", "--run-dir needs", nullptr},
        {"leaf help", {"leaf", "a", "--help"}, kExitOk, "usage: velkactl leaf", "", nullptr},
        {"group help", {"grp", "--help"}, kExitOk, "echo", "", nullptr},
        {"subcommand help",
         {"grp", "echo", "-h"},
         kExitOk,
         "usage: velkactl grp echo",
         "",
         nullptr},
        {"group without subcommand", {"grp"}, kExitUsage, "", "echo", nullptr},
        {"unknown subcommand",
         {"grp", "zap"},
         kExitUsage,
         "",
         "unknown command 'grp zap'",
         nullptr},
        {"env run dir", {"leaf", "x"}, kExitOk, "", "", "/env/dir|x"},
        {"option wins over env",
         {"--run-dir", "/opt/dir", "grp", "echo", "y"},
         kExitOk,
         "",
         "",
         "/opt/dir|y"},
        {"option with =", {"--run-dir=/eq", "leaf"}, kExitOk, "", "", "/eq"},
    };
    for (const CliCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_seen.clear();
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_cli(c.argv, out, err), c.status);
        EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
        if (c.status == kExitOk && c.seen == nullptr) {
            EXPECT_TRUE(err.str().empty()) << err.str();
        }
        if (c.seen != nullptr) {
            EXPECT_EQ(g_seen, c.seen);
        }
    }
    unsetenv("VELKA_RUN_DIR");
    EXPECT_EQ(resolve_run_dir(std::nullopt), default_run_dir());
}

// Catches an option or flag taken from the wrong place, or left behind among the words.
TEST(VelkactlCli, TakeOption) {
    std::vector<std::string> args = {"a", "--as", "client2", "b", "--size=4"};
    bool missing = false;
    EXPECT_EQ(take_option(&args, "as", &missing), "client2");
    EXPECT_EQ(take_option(&args, "size", &missing), "4");
    EXPECT_EQ(take_option(&args, "other", &missing), std::nullopt);
    EXPECT_FALSE(missing);
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> dangling = {"--as"};
    EXPECT_EQ(take_option(&dangling, "as", &missing), std::nullopt);
    EXPECT_TRUE(missing);
    // A bare flag goes, once; a flag with a value is not it.
    std::vector<std::string> flags = {"--mock=1", "x", "--mock"};
    EXPECT_TRUE(take_flag(&flags, "mock"));
    EXPECT_FALSE(take_flag(&flags, "mock"));
    EXPECT_EQ(flags, (std::vector<std::string>{"--mock=1", "x"}));
}

struct HexCase {
    const char *text;
    std::optional<Bytes> bytes;
};

// Hex input accepts byte-pair separators and rejects anything that splits a byte.
TEST(VelkactlDecode, HexRoundTrip) {
    const std::vector<HexCase> cases = {
        {"", Bytes{}},
        {"00ff10", Bytes{0x00, 0xff, 0x10}},
        {"0xDEADbeef", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {"01 02:03_04", Bytes{1, 2, 3, 4}},
        {"abc", std::nullopt},
        {"a b", std::nullopt},
        {"zz", std::nullopt},
    };
    for (const HexCase &c : cases) {
        EXPECT_EQ(parse_hex(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
}

TEST(VelkactlDecode, FieldsAndStatuses) {
    Bytes b;
    append_u32(&b, 0x11223344);
    append_u64(&b, 0x8877665544332211ull);
    EXPECT_EQ(to_hex(b),
              "4433221111223344556677"
              "88");
    EXPECT_EQ(read_u32(b, 0), 0x11223344u);
    EXPECT_EQ(read_u64(b, 4), 0x8877665544332211ull);
    EXPECT_EQ(read_u32(b, 9), std::nullopt);
    EXPECT_EQ(read_i32(Bytes{0xf6, 0xff, 0xff, 0xff}, 0), -10);

    EXPECT_EQ(parse_u32("42"), 42u);
    EXPECT_EQ(parse_u32("0x10"), 16u);
    EXPECT_EQ(parse_u32("-1"), 0xffffffffu);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32("12x"), std::nullopt);
    EXPECT_EQ(parse_u32(""), std::nullopt);

    EXPECT_STREQ(status_name(0), "OK");
    EXPECT_STREQ(status_name(-43), "ERR_ACCESS_DENIED");
    EXPECT_STREQ(status_name(-32), "ERR_BAD_LEN");
    EXPECT_EQ(status_name(-45), nullptr);
    EXPECT_EQ(describe_status(-15), "ERR_CHANNEL_CLOSED (-15)");
    EXPECT_EQ(describe_status(0), "OK (0)");
    EXPECT_EQ(describe_status(7), "7");
}

}  // namespace
}  // namespace velkactl
