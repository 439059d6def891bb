// The velkactl binary against the echo board: output on stdout, errors on stderr with a
// non-zero exit, the run directory from --run-dir or VELKA_RUN_DIR; and against the default
// board: one sentence for every port that does not serve an identity, statuses printed
// one way, and what the tools' help says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/client/test_device.h"
#include "tests/common/default_board.h"
#include "tests/platform/test_board.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the tool of the build with the arguments (already shell-quoted) and collects both
// streams.
Result run_tool(const std::string &tool, const std::string &args, const std::string &env = "") {
    std::string bin = simclient::bin_dir() + "/" + tool;
    // One file per process: CTest runs the tests of this file in parallel.
    std::string err_path = testing::TempDir() + "velkactl_err." + std::to_string(getpid());
    std::string cmd = env + " " + bin + " " + args + " 2>" + err_path;
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = slurp(err_path);
    return r;
}

Result velkactl(const std::string &args, const std::string &env = "") {
    return run_tool("velkactl", args, env);
}

simclient::TestDevice echo_device() {
    std::string source = simclient::source_dir();
    return simclient::TestDevice::from_file(source + "/sim/boards/default.json");
}

TEST(VelkactlSystem, RawEchoesAndStatusLists) {
    simclient::TestDevice dev = echo_device();
    std::string dir = "--run-dir " + dev.run_dir();
    Result raw = velkactl(dir + " raw com.corvale.velka.echo --as test-ta 0102 'aa bb'");
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "0102\naabb\n");
    EXPECT_EQ(raw.err, "");

    Result status = velkactl("status", "VELKA_RUN_DIR=" + dev.run_dir());
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("echo"), std::string::npos);
    Result ports = velkactl(dir + " ports");
    EXPECT_NE(ports.out.find("com.corvale.velka.echo"), std::string::npos);
    ASSERT_TRUE(dev.wait_log("echo", "serving"));
    Result logs = velkactl(dir + " logs echo");
    EXPECT_NE(logs.out.find("serving"), std::string::npos);
}

// Catches exit statuses shown as the byte Linux keeps (214) where the program returned -42.
TEST(VelkactlSystem, StatusShowsTheProgramsExitStatus) {
    const std::pair<const char *, const char *> cases[] = {
        {"58d6", "-42 (byte 214)"}, {"58ff", "-1 (byte 255)"}, {"41", "127\n"}, {"5801", "1\n"}};
    for (const auto &[request, shown] : cases) {
        SCOPED_TRACE(request);
        simclient::TestDevice dev(platform_test::echo_board());
        std::string dir = "--run-dir " + dev.run_dir();
        velkactl(dir + " raw com.corvale.velka.echo --as ta-a " + request);
        ASSERT_GE(dev.wait_exit("echo"), 0);
        Result status = velkactl(dir + " status");
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find(shown), std::string::npos) << status.out;
    }
}

struct ErrorCase {
    const char *what;
    std::string args;
    int status;
    const char *err;
};

// Each failure is a message on stderr, nothing on stdout, and a non-zero exit.
TEST(VelkactlSystem, ErrorsGoToStderr) {
    simclient::TestDevice dev = echo_device();
    std::string dir = "--run-dir " + dev.run_dir();
    const ErrorCase cases[] = {
        {"identity not claimable", dir + " raw com.corvale.velka.echo --as echo 01", 1,
         "does not let clients claim"},
        {"no such port", dir + " raw com.nope --as test-ta 01", 1, "ERR_NOT_FOUND"},
        {"bad hex", dir + " raw com.corvale.velka.echo --as test-ta 0g", 2, "not hex"},
        {"missing identity", dir + " raw com.corvale.velka.echo 01", 2, "--as ID"},
        {"no device", "--run-dir " + dev.run_dir() + "/none status", 1, "no device answers"},
        {"unknown program", dir + " logs nope", 1, "no program 'nope'"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = velkactl(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Waits until the device has registered port (velkactl itself does not wait).
void wait_port(simclient::TestDevice &dev, const std::string &identity, const std::string &port) {
    handle_t ch = dev.join(identity)->connect(port);
    if (ch >= 0) {
        close_handle(ch);
    }
}

std::string refusal(const std::string &port, const std::string &identity) {
    return "velkactl: " + port + " refused identity '" + identity +
           "' (the identity may not be on the port's access list)\n";
}

struct RefusedCase {
    std::string args;
    const char *port;
    const char *identity;
};

// Catches a service command that reports a port turning the identity away in words of its
// own (a send failure, a bare hang-up) or with another exit status: the services close such
// a client's channel before reading anything, the kernel refuses a client of the wrong kind
// at connect, and every command says the same sentence.
TEST(VelkactlDefaultBoard, EveryServiceCommandReportsARefusedIdentityAlike) {
    velka_test::DefaultBoard board;
    simclient::TestDevice dev(board.json());
    const std::string hwkey = "com.corvale.velka.hwkey";
    const std::string zeros16(32, '0');
    const std::string zeros12(24, '0');
    const RefusedCase cases[] = {
        {"hwkey derive --as test-ta 00", "com.corvale.velka.hwkey", "test-ta"},
        {"hwkey get --as client-14 com.corvale.velka.sealforge.kak", "com.corvale.velka.hwkey",
         "client-14"},
        {"hwaes gcm encrypt --as client-2 --key " + zeros16 + " --iv " + zeros12 + " 00",
         "com.corvale.velka.hwaes", "client-2"},
        // The handle is read on the key service first, which does not serve client-16.
        {"hwaes cbc encrypt --as client-16 --handle-slot com.corvale.velka.tasklift.encrypt.key.0"
         " --iv " +
             zeros16 + " " + zeros16,
         "com.corvale.velka.hwkey", "client-16"},
        {"hwrsa encrypt --as client-2 --modulus " + std::string(512, 'c') + " 00",
         "com.corvale.velka.hwrsa", "client-2"},
        {"iecs seal --as client-2 00", "com.corvale.velka.hwiecs", "client-2"},
        {"keybox open --as client-2 00", "com.corvale.velka.hwkeybox", "client-2"},
        {"flag 1 --as normal-world", "com.corvale.velka.system-state", "normal-world"},
        {"boot-done --as test-ta", "com.corvale.velka.boot_done.vidl", "test-ta"},
        {"otp read_chip_id --as test-ta", "com.corvale.velka.otp_manager.vidl", "test-ta"},
        {"otp read_chip_id --mock --as test-ta", "com.corvale.velka.otp_manager.mock.vidl",
         "test-ta"},
        {"irisgate protect DNS 5 --as test-ta", "com.corvale.velka.irisgate", "test-ta"},
        {"raw com.corvale.velka.hwkey --as test-ta 00", "com.corvale.velka.hwkey", "test-ta"},
    };
    const std::string dir = "--run-dir " + dev.run_dir() + " ";
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.args);
        wait_port(dev, c.identity, c.port);
        Result r = velkactl(dir + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal(c.port, c.identity));
    }
    // Served, the same ports answer.
    Result served = velkactl(dir + "hwkey derive --as client-2 00");
    EXPECT_EQ(served.status, 0) << served.err;
}

// Catches statuses printed in more than one form, a handle printed twice (as a key and as a
// handle), and a key line after a status other than OK.
TEST(VelkactlDefaultBoard, RepliesPrintStatusesOneWay) {
    velka_test::DefaultBoard board;
    simclient::TestDevice dev(board.json());
    wait_port(dev, "normal-world", "com.corvale.velka.irisgate");
    wait_port(dev, "tasklift", "com.corvale.velka.hwkey");
    const std::string dir = "--run-dir " + dev.run_dir() + " ";

    Result handle =
        velkactl(dir + "hwkey get --as tasklift com.corvale.velka.tasklift.encrypt.key.0");
    EXPECT_EQ(handle.status, 0) << handle.err;
    // 31 non-zero bytes and a NUL, once.
    EXPECT_THAT(handle.out, testing::MatchesRegex(
                                "status: OK \\(0\\)\nhandle: ([0-9a-f][1-9a-f]|[1-9a-f]0){31}00 "
                                "\\(resolves only while the channel that obtained it is "
                                "open\\)\n"));

    Result missing = velkactl(dir + "hwkey get --as sealforge no.such.key");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "status: NOT_FOUND (5)\n");

    Result key = velkactl(dir + "hwkey get --as sealforge com.corvale.velka.sealforge.kak");
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_THAT(key.out, testing::MatchesRegex("status: OK \\(0\\)\nkey: [0-9a-f]{64}\n"));

    const std::pair<const char *, const char *> irisgate[] = {
        {"irisgate protect DNS 5 --as normal-world", "status: OK (0)\n"},
        {"irisgate protect DNS 9 --as normal-world", "status: ERR_BAD_ARGS (-8)\n"},
    };
    for (const auto &[args, shown] : irisgate) {
        SCOPED_TRACE(args);
        EXPECT_EQ(velkactl(dir + args).out, shown);
    }
}

// Catches help that leaves out what the tool does or which exit status means what.
TEST(VelkactlSystem, HelpNamesWhatToolsDoAndTheirExitStatuses) {
    Result top = velkactl("--help");
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("exit status: 0 success; 1 a failure, or a service's answer with a "
                           "status other\nthan OK; 2 a usage error.\n"),
              std::string::npos)
        << top.out;
    Result factory = run_tool("velka-otp-factory", "--help");
    EXPECT_EQ(factory.status, 0);
    for (const char *text : {"usage: velka-otp-factory BOARD", "writes a fresh OTP fuse array",
                             "refuses to replace an array", "exit status: 0 written"}) {
        EXPECT_NE(factory.out.find(text), std::string::npos) << text << "\n" << factory.out;
    }
}

}  // namespace
