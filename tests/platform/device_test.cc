// A whole device: velka-sim boots a board, programs run as processes, the fixture talks to
// them and watches their logs and exit statuses.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <velka/ipc.h>

#include "sim/client/test_device.h"
#include "tests/common/bytes.h"
#include "tests/platform/test_board.h"

namespace {

using simclient::Message;

std::vector<uint8_t> bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Catches a board of two programs that can't find each other.
TEST(DeviceTest, DefaultBoardEchoPairRuns) {
    auto dev =
        simclient::TestDevice::from_file(simclient::source_dir() + "/sim/boards/default.json");
    EXPECT_EQ(dev.wait_exit("echo-client"), 0);
    EXPECT_TRUE(dev.wait_log("echo-client", "3 round trips ok"));
    auto st = dev.status();
    bool found = false;
    for (const auto &p : st["ports"]) {
        found |= p["name"] == "com.corvale.velka.echo" && p["owner"] == "echo";
    }
    EXPECT_TRUE(found);
}

// Waits until an entry named prefix... of the directory that in watches is deleted.
bool wait_deleted(int in, const std::string &prefix) {
    alignas(inotify_event) char buf[4096];
    pollfd p{in, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        ssize_t n = read(in, buf, sizeof(buf));
        for (ssize_t off = 0; off < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            if ((ev->mask & IN_DELETE) && ev->len > 0 &&
                std::string(ev->name).rfind(prefix, 0) == 0) {
                return true;
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return false;
}

// Catches temporary directories made outside $TMPDIR, or left behind by a test process that
// dies without running its destructors.
TEST(DeviceTest, TemporaryFilesLiveUnderTmpdirAndGoWithTheTest) {
    char tmpl[] = "/tmp/velka-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    const char *old = getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    {
        simclient::TestDevice dev(platform_test::echo_board());
        EXPECT_EQ(dev.run_dir().rfind(tmp + "/velka-test-", 0), 0u) << dev.run_dir();
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, tmp.c_str(), IN_DELETE), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        simclient::TestDevice dev(platform_test::echo_board());
        raise(SIGKILL);  // no destructor runs
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_TRUE(wait_deleted(in, "velka-test-"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    close(in);
    if (old != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(tmp);
}

// Catches a board key out of its place that velka-sim boots with all the same (an OTP power
// cut under the region's settings rather than its faults), and a refused board that still
// makes its directories or starts a program.
TEST(DeviceTest, BoardWithAKeyOutOfPlaceExitsOneBeforeStartingAnything) {
    std::string tmp = (std::filesystem::temp_directory_path() / "velka-refused-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmp.data()), nullptr);
    nlohmann::json board = platform_test::echo_board();
    board["programs"][0]["regions"]["23"] = {
        {"size", 65536}, {"model", "otp"}, {"settings", {{"power_cut_after_bytes", 4}}}};
    std::ofstream(tmp + "/board.json") << board.dump();
    const std::string velka_sim = simclient::bin_dir() + "/velka-sim";
    const std::string board_path = tmp + "/board.json", err_path = tmp + "/stderr";
    const std::string run_dir = tmp + "/run", state_dir = tmp + "/state";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *err = std::freopen(err_path.c_str(), "w", stderr);
        (void)err;
        execl(velka_sim.c_str(), velka_sim.c_str(), "up", board_path.c_str(), "--run-dir",
              run_dir.c_str(), "--state-dir", state_dir.c_str(), "--quiet", nullptr);
        _exit(127);
    }
    // A velka-sim that boots the board runs until stopped: give it 10 s.
    int st = 0;
    pid_t done = 0;
    for (int waited_ms = 0; done == 0 && waited_ms < 10000; waited_ms += 10) {
        done = waitpid(pid, &st, WNOHANG);
        if (done == 0) {
            usleep(10000);
        }
    }
    if (done == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &st, 0);
    }
    EXPECT_EQ(done, pid) << "velka-sim booted the board";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
    EXPECT_FALSE(std::filesystem::exists(run_dir));
    EXPECT_FALSE(std::filesystem::exists(state_dir));
    std::ifstream in(err_path);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(
        said,
        "velka-sim: board " + board_path +
            R"(: unknown key "power_cut_after_bytes" in programs[0].regions["23"].settings (the otp model's settings); accepted there: "factory", "state_dir", "faults")"
            "\n");
    std::filesystem::remove_all(tmp);
}

// Catches a program whose abort ends it with the host's 134, or whose last words are lost.
TEST(DeviceTest, AbortEndsWith127AndTheLogKeepsItsLines) {
    simclient::TestDevice dev(platform_test::echo_board());
    auto c = dev.join("ta-a");
    handle_t ch = c->connect("com.corvale.velka.echo");
    ASSERT_GE(ch, 0);
    ASSERT_EQ(simclient::send(ch, bytes("Ehi")), 3);
    Message m;
    ASSERT_EQ(simclient::receive(ch, &m), 0);
    EXPECT_EQ(m.data, bytes("Ehi"));
    ASSERT_EQ(simclient::send(ch, bytes("A")), 1);
    EXPECT_EQ(dev.wait_exit("echo"), 127);
    EXPECT_NE(dev.log("echo").find("echo: aborting on request\n"), std::string::npos);
    EXPECT_NE(dev.log("echo").find("echo: buffered before the abort\n"), std::string::npos);
    EXPECT_NE(dev.log("echo").find("echo: half a line before the abort"), std::string::npos);
    EXPECT_EQ(simclient::receive(ch, &m), ERR_CHANNEL_CLOSED);
    auto st = dev.status();
    EXPECT_EQ(st["programs"][0]["exit_status"], 127);
    EXPECT_TRUE(st["ports"].empty());
}

// Catches memory rights lost on the way to another process.
TEST(DeviceTest, SharedMemoryReachesAnotherProcessWithItsRights) {
    simclient::TestDevice dev(platform_test::echo_board());
    auto c = dev.join("nw");
    handle_t ch = c->connect("com.corvale.velka.echo");
    ASSERT_GE(ch, 0);
    struct Case {
        bool share_writable;
        uint8_t ask_write;
        int32_t expect;
    };
    for (Case k : {Case{true, 1, 0}, Case{false, 1, -1}, Case{false, 0, 0}}) {
        simclient::SharedMemory mem;
        ASSERT_EQ(simclient::share_memory(4096, k.share_writable, &mem), 0);
        std::memcpy(mem.data, "ping-ping-ping-!", 16);
        std::vector<uint8_t> req = {'M', 0, 0x10, 0, 0, k.ask_write};
        ASSERT_EQ(simclient::send(ch, req, {mem.handle}), 6);
        Message m;
        ASSERT_EQ(simclient::receive(ch, &m), 0);
        ASSERT_EQ(m.data.size(), 21u);
        int32_t status = 0;
        std::memcpy(&status, m.data.data() + 1, 4);
        EXPECT_EQ(status, k.expect);
        if (status == 0 && k.ask_write) {
            EXPECT_EQ(std::memcmp(mem.data, "pong", 4), 0);
        } else {
            EXPECT_EQ(std::memcmp(mem.data, "ping", 4), 0);
        }
        simclient::release(&mem);
    }
}

// Catches board faults that don't reach connect, and identities a board doesn't list.
TEST(DeviceTest, BoardFaultsAndClientListAreEnforced) {
    auto board = platform_test::echo_board();
    board["faults"] = {{"ports", {{"com.corvale.velka.echo", {{"connect_status", -16}}}}}};
    simclient::TestDevice dev(board);
    auto c = dev.join("ta-a");
    EXPECT_EQ(c->connect("com.corvale.velka.echo"), ERR_OFFLINE);
    int status = 0;
    EXPECT_EQ(simclient::Client::join(dev.run_dir(), "echo", &status), nullptr);
    EXPECT_EQ(status, ERR_ACCESS_DENIED);
    EXPECT_EQ(simclient::Client::join(dev.run_dir(), "nobody", &status), nullptr);
    EXPECT_EQ(status, ERR_ACCESS_DENIED);
}

// Answers the echo program's 'R' command: mapping status and the first 16 bytes.
struct RegionAnswer {
    int32_t status = 1;
    std::vector<uint8_t> head;
};

RegionAnswer map_region(handle_t ch, uint32_t number, bool write) {
    std::vector<uint8_t> req = velka_test::concat({'R'}, velka_test::u32s({number, 4096u}));
    req.push_back(write ? 1 : 0);
    RegionAnswer a;
    Message m;
    if (simclient::send(ch, req, {}) != 10 || simclient::receive(ch, &m) != 0 ||
        m.data.size() != 21) {
        return a;
    }
    std::memcpy(&a.status, m.data.data() + 1, 4);
    a.head.assign(m.data.begin() + 5, m.data.end());
    return a;
}

// Catches board regions that don't reach the program as the board describes them: initial
// bytes, files that show through both ways, rights and the map fault.
TEST(DeviceTest, BoardRegionsMapAsDescribed) {
    auto board = platform_test::echo_board();
    board["programs"][0]["regions"] = {
        {"20", {{"size", 4096}, {"hex", "0102030405"}}},
        {"0x15", {{"size", 4096}, {"file", "state:fuse.bin"}, {"writable", true}}},
        {"22", {{"size", 4096}, {"zero", true}}},
        {"23", {{"size", 4096}, {"file", "state:rom.bin"}}}};
    board["faults"] = {{"regions", {{"echo:22", "map_fail"}}}};
    simclient::TestDevice dev(board);
    auto c = dev.join("ta-a");
    handle_t ch = c->connect("com.corvale.velka.echo");
    ASSERT_GE(ch, 0);

    RegionAnswer rom = map_region(ch, 20, false);
    EXPECT_EQ(rom.status, 0);
    EXPECT_EQ(rom.head, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::string fuse = dev.state_dir() + "/fuse.bin";
    {
        std::FILE *f = std::fopen(fuse.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite("abcd", 1, 4, f);
        std::fclose(f);
    }
    RegionAnswer fuse_head = map_region(ch, 0x15, false);
    ASSERT_EQ(fuse_head.status, 0);
    EXPECT_EQ(fuse_head.head[3], 'd');
    EXPECT_EQ(map_region(ch, 0x15, true).status, 0);
    std::FILE *f = std::fopen(fuse.c_str(), "rb");
    char back[4] = {};
    ASSERT_EQ(std::fread(back, 1, 4, f), 4u);
    std::fclose(f);
    EXPECT_EQ(std::string(back, 4), "pong");
    EXPECT_EQ(map_region(ch, 22, false).status, -1);
    EXPECT_EQ(map_region(ch, 23, false).status, 0);
    EXPECT_EQ(map_region(ch, 23, true).status, -1);
    EXPECT_EQ(map_region(ch, 99, false).status, -1);
}

// Catches a kernel that a malformed request from an outside client brings down.
TEST(DeviceTest, KernelSurvivesMalformedRequests) {
    simclient::TestDevice dev(platform_test::echo_board());
    nlohmann::json reply;
    const nlohmann::json bad[] = {
        {{"op", "connect"}, {"name", 5}},
        {{"op", "hello"}, {"identity", nlohmann::json::array()}},
        {{"op", "wait_log"}, {"program", "echo"}, {"text", 7}},
        {{"op", 12}},
        {{"op", "create_port"}, {"name", "x"}, {"queue_len", "many"}},
    };
    for (const auto &req : bad) {
        ASSERT_TRUE(simclient::query(dev.run_dir(), req, &reply, 5000)) << req.dump();
        EXPECT_LT(reply.value("status", 0), 0) << req.dump();
    }
    auto c = dev.join("ta-a");
    EXPECT_GE(c->connect("com.corvale.velka.echo"), 0);
}

// Catches a SIGTERM that leaves programs behind or an unclean exit.
TEST(DeviceTest, SigtermStopsCleanly) {
    simclient::TestDevice dev(platform_test::echo_board());
    int pid = dev.status()["programs"][0]["pid"];
    ASSERT_EQ(kill(dev.kernel_pid(), SIGTERM), 0);
    EXPECT_EQ(dev.stop(), 0);
    EXPECT_NE(kill(pid, 0), 0);
}

// Catches a stop that leaves programs behind.
TEST(DeviceTest, StopEndsEveryProgram) {
    simclient::TestDevice dev(platform_test::echo_board());
    auto st = dev.status();
    int pid = st["programs"][0]["pid"];
    ASSERT_GT(pid, 0);
    EXPECT_EQ(dev.stop(), 0);
    EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace

namespace {

// Catches a fixture that waits for a program parked on a missing port, and a test that
// can't play that port itself byte for byte.
TEST(DeviceTest, TestPlaysAPortAProgramWaitsFor) {
    auto board = platform_test::echo_board();
    board["programs"][0]["settings"] = {{"mode", "client"}, {"target", "test.peer"}, {"count", 2}};
    simclient::TestDevice dev(board);
    auto peer = dev.join("ta-a");
    handle_t port = peer->create_port("test.peer", 1, 64, PORT_FROM_SECURE_APPS);
    ASSERT_GE(port, 0);
    app_uuid who{};
    handle_t ch = simclient::accept(port, &who);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(who.bytes[0], 0xe0);  // the echo program's identity from the board
    for (int i = 0; i < 2; i++) {
        Message m;
        ASSERT_EQ(simclient::receive(ch, &m), 0);
        EXPECT_EQ(m.data, bytes("Eping " + std::to_string(i)));
        ASSERT_EQ(simclient::send(ch, m.data), static_cast<int>(m.data.size()));
    }
    EXPECT_EQ(dev.wait_exit("echo"), 0);
    // Its output has ended: a line it never wrote is not waited for.
    EXPECT_FALSE(dev.wait_log("echo", "never written", 60000));
}

}  // namespace

namespace {

struct StartUp {
    const char *name;
    std::vector<std::pair<std::string, nlohmann::json>> programs;  // echo servers, in board order
    std::set<std::string> ports;
};

// Catches a device declared up while a program whose wait for a port was answered is still
// registering its own (it counted as settled from its wait on), and one held up to the time
// limit by a program parked on a port nothing registers, or parked again after a first wait.
TEST(DeviceTest, UpOnceEveryPortOfTheStartUpsIsRegistered) {
    const StartUp cases[] = {
        {"waits for a port of a program listed after it",
         {{"b", {{"port", "p.b"}, {"after", nlohmann::json::array({"p.a"})}, {"pause_ms", 300}}},
          {"a", {{"port", "p.a"}}}},
         {"p.a", "p.b"}},
        {"a chain of three",
         {{"c", {{"port", "p.c"}, {"after", nlohmann::json::array({"p.b"})}, {"pause_ms", 200}}},
          {"b", {{"port", "p.b"}, {"after", nlohmann::json::array({"p.a"})}, {"pause_ms", 200}}},
          {"a", {{"port", "p.a"}}}},
         {"p.a", "p.b", "p.c"}},
        {"parked on a port nothing registers",
         {{"b", {{"port", "p.b"}, {"after", nlohmann::json::array({"nobody"})}}},
          {"a", {{"port", "p.a"}}}},
         {"p.a"}},
        {"answered, then parked on a missing port",
         {{"b",
           {{"port", "p.b"},
            {"after", nlohmann::json::array({"p.a", "nobody"})},
            {"pause_ms", 200}}},
          {"c", {{"port", "p.c"}, {"after", nlohmann::json::array({"p.b"})}}},
          {"a", {{"port", "p.a"}}}},
         {"p.a"}},
    };
    for (const StartUp &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto board = platform_test::echo_board();
        board["programs"] = nlohmann::json::array();
        for (const auto &[name, settings] : tc.programs) {
            board["programs"].push_back(
                {{"name", name}, {"binary", "echo"}, {"identity", "echo"}, {"settings", settings}});
        }
        simclient::TestDevice dev(board);
        auto st = dev.status();
        EXPECT_EQ(st["up"], "settled");
        std::set<std::string> ports;
        for (const auto &p : st["ports"]) {
            ports.insert(p["name"].get<std::string>());
        }
        EXPECT_EQ(ports, tc.ports);
    }
}

}  // namespace
