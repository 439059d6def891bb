// The velkactl binary against the echo board: output on stdout, errors on stderr with a
// non-zero exit, the run directory from --run-dir or VELKA_RUN_DIR.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/client/test_device.h"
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

// Runs velkactl with the arguments (already shell-quoted) and collects both streams.
Result velkactl(const std::string &args, const std::string &env = "") {
    std::string bin = simclient::bin_dir() + "/velkactl";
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

}  // namespace
