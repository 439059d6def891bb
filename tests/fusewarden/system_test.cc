// fusewarden on a booted device: its ports as clients see them, the CDT failures that end
// it, the boot-done gate, a missing fuse array, velkactl's decoding, and a crash or a power
// cut in the middle of a black-key write.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "lib/system_state/system_state.h"
#include "sim/client/board_builder.h"
#include "sim/client/client.h"
#include "sim/client/test_device.h"
#include "sim/devices/otp/factory.h"
#include "sim/devices/otp/fuse_store.h"
#include "tests/common/board_identities.h"
#include "tests/common/bytes.h"
#include "tests/common/velkactl_run.h"
#include "tests/fusewarden/black_key_bits.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using velka_test::concat;
using velka_test::u32s;
using velka_test::word_at;

constexpr char kSystemState[] = "com.corvale.velka.system-state";
constexpr char kBootDone[] = "com.corvale.velka.boot_done.vidl";
constexpr char kOtp[] = "com.corvale.velka.otp_manager.vidl";
constexpr char kOtpMock[] = "com.corvale.velka.otp_manager.mock.vidl";

sim::otp::FuseImage board_factory_image() {
    std::ifstream in(simclient::source_dir() + "/sim/boards/fusewarden/otp_factory.json");
    sim::otp::FuseImage image{};
    std::string error;
    EXPECT_TRUE(sim::otp::factory_image_from_settings(nlohmann::json::parse(in), &image, &error))
        << error;
    return image;
}

// A board with the CDT peer and fusewarden, its fuse and ROM images and its fuse array in a
// temporary directory of the test's own, so that they can be changed and outlive a boot.
class FwBoard {
public:
    FwBoard() {
        char tmpl[] = "/tmp/fw-system-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir = tmpl;
        fs::create_directories(fuse_dir());
        std::vector<uint8_t> zero(4096);
        write_file("fuses1.bin", zero);
        write_file("fuses2.bin", zero);
        write_file("rom.bin", zero);
        set_byte("fuses1.bin", 2, 0x01);  // secure boot on
        cdt = {{"clients", {"fusewarden"}}, {"flags", {{"0", 1}, {"13", 0}}}};
    }
    ~FwBoard() {
        fs::remove_all(dir);
    }

    std::string fuse_dir() const {
        return dir + "/fuses";
    }
    void factory() {
        std::string error;
        ASSERT_TRUE(sim::otp::FuseStore::write_factory(fuse_dir(), board_factory_image(), &error))
            << error;
    }
    void write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Changes one byte in place (the program maps the file shared and sees it at once).
    void set_byte(const std::string &name, size_t offset, uint8_t value) {
        std::fstream f(dir + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(value));
    }
    nlohmann::json json() const {
        nlohmann::json otp = {{"state_dir", fuse_dir()}};
        if (!otp_faults.empty()) {
            otp["faults"] = otp_faults;
        }
        simclient::BoardBuilder b("fusewarden-test");
        b.identity("fusewarden", "f0000000000000000000000000000001")
            .identity("cdt", "c0000000000000000000000000000001");
        velka_test::add_ta_and_nw(b);
        b.program("cdt", "cdt_peer", "cdt", cdt);
        b.program("fusewarden", "fusewarden", "fusewarden")
            .region("20", simclient::region_file(4096, dir + "/fuses1.bin"))
            .region("21", simclient::region_file(4096, dir + "/fuses2.bin"))
            .region("22", simclient::region_file(4096, dir + "/rom.bin"))
            .region("23", simclient::region_model(65536, "otp", otp))
            .region("24", simclient::region_file(65536, "run:ap_sram.bin", true));
        return b.build();
    }

    std::string dir;
    nlohmann::json cdt;
    nlohmann::json otp_faults = nlohmann::json::object();
};

void write_u32(const std::string &path, size_t offset, uint32_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << path;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char *>(&value), 4);
}

// One request on a fresh channel; nullopt when the service closed it without a reply.
std::optional<Bytes> ask(simclient::Client &c, const std::string &port, const Bytes &req) {
    handle_t ch = c.connect(port);
    EXPECT_GE(ch, 0) << port;
    EXPECT_GE(simclient::send(ch, req), 0);
    simclient::Message m;
    int rc = simclient::receive(ch, &m, 10000);
    close_handle(ch);
    if (rc == ERR_CHANNEL_CLOSED) {
        return std::nullopt;
    }
    EXPECT_EQ(rc, 0);
    return m.data;
}

Bytes flag_request(uint32_t flag) {
    return u32s({2, 0, flag});
}

Bytes vidl_request(uint32_t cmd, const Bytes &args = {0}) {
    return concat(u32s({cmd, 0}), args);
}

int32_t vidl_rc(const std::optional<Bytes> &reply) {
    EXPECT_TRUE(reply && reply->size() >= 12);
    return reply && reply->size() >= 12 ? static_cast<int32_t>(word_at(*reply, 8)) : 1 << 30;
}

uint64_t flag_value(simclient::Client &ta, uint32_t flag) {
    std::optional<Bytes> r = ask(ta, kSystemState, flag_request(flag));
    EXPECT_TRUE(r && r->size() == 24) << flag;
    if (!r || r->size() != 24) {
        return ~0ull;
    }
    EXPECT_EQ(word_at(*r, 0), 3u);
    EXPECT_EQ(word_at(*r, 4), 0u);
    EXPECT_EQ(word_at(*r, 8), flag);
    uint64_t v = 0;
    memcpy(&v, r->data() + 16, 8);
    return v;
}

// Catches flags not computed anew from the regions and the CDT peer, a malformed query that
// keeps its channel, or a client kind let through.
TEST(FusewardenSystem, FlagsAndPorts) {
    FwBoard b;
    b.factory();
    b.set_byte("rom.bin", 0x29e, 3);
    b.cdt["flags"]["13"] = 1;
    simclient::TestDevice dev(b.json());
    auto ta = dev.join("ta");
    auto nw = dev.join("nw");
    EXPECT_EQ(flag_value(*ta, 1), 0u);  // ready for provision, status bit 6 clear
    EXPECT_EQ(flag_value(*ta, 2), 0u);  // closed device: ROM byte 0x732
    EXPECT_EQ(flag_value(*ta, 3), 0u);
    EXPECT_EQ(flag_value(*ta, 4), 0u);
    b.set_byte("rom.bin", 0x732, 0x5a);
    b.set_byte("fuses2.bin", 0x48, 0x48);  // status bits 3 and 6
    EXPECT_EQ(flag_value(*ta, 2), 0x5au);
    EXPECT_EQ(flag_value(*ta, 3), 2u);
    EXPECT_EQ(flag_value(*ta, 4), 1u);
    EXPECT_EQ(flag_value(*ta, 1), 0u);  // bit 6 set: not 0 by readiness; bit 3 set: 0

    std::optional<Bytes> r = ask(*ta, kSystemState, flag_request(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 8u);
    EXPECT_EQ(static_cast<int32_t>(word_at(*r, 4)), -8);
    Bytes thirteen = flag_request(1);
    thirteen.push_back(0);
    EXPECT_FALSE(ask(*ta, kSystemState, thirteen));
    EXPECT_TRUE(dev.wait_log("fusewarden", "vipc_recv1 failed (-32)"));
    EXPECT_TRUE(dev.wait_log("fusewarden", "velka=0/0/0 prov=0/0/0/1/0 app=0/0 roll=0/0/0/0"));

    EXPECT_LT(nw->connect(kSystemState, 0), 0);
    for (const char *port : {kBootDone, kOtp, kOtpMock}) {
        EXPECT_LT(ta->connect(port, 0), 0) << port;
    }
}

// Catches a default board whose fusewarden entry (images, OTP model, peer) does not work.
TEST(FusewardenSystem, DefaultBoard) {
    FwBoard b;
    b.factory();
    nlohmann::json board =
        simclient::TestDevice::load_board(simclient::source_dir() + "/sim/boards/default.json");
    bool found = false;
    for (nlohmann::json &program : board["programs"]) {
        if (program["name"] == "fusewarden") {
            program["regions"]["23"]["settings"]["state_dir"] = b.fuse_dir();
            found = true;
        }
    }
    ASSERT_TRUE(found);
    simclient::TestDevice dev(board);
    auto ta = dev.join("test-ta");
    auto nw = dev.join("normal-world");
    EXPECT_EQ(flag_value(*ta, 1), 1u);  // secure boot on, not ready for provision
    EXPECT_EQ(flag_value(*ta, 3), 0u);  // ROM byte 0x29e set
    EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(4))), 0);
}

// Catches the system-state server and vaultcore's client disagreeing on the wire format.
TEST(FusewardenSystem, SystemStateClientContract) {
    FwBoard b;
    b.factory();
    simclient::TestDevice dev(b.json());
    auto ta = dev.join("ta");
    ta->make_default();
    uint64_t value = 99;
    EXPECT_EQ(system_state_get_flag(SYS_STATE_FLAG_PROV, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(system_state_get_flag(3, &value), 0);
    EXPECT_EQ(value, 1u);
    value = 99;
    EXPECT_EQ(system_state_get_flag(5, &value), -8);
    EXPECT_EQ(value, 99u);
}

// Catches a failed CDT query that is taken as a value instead of ending fusewarden with 1.
TEST(FusewardenSystem, CdtFailuresEndWithStatusOne) {
    // A reply fault of the peer, or "refused" for a connection the kernel refuses.
    for (const char *mode :
         {"fail", "short", "wrong_cmd", "wrong_flag", "long", "close", "refused"}) {
        FwBoard b;
        b.factory();
        nlohmann::json board;
        if (std::string(mode) == "refused") {
            board = b.json();
            board["faults"] = {
                {"ports", {{"com.corvale.velka.kernel.cdt", {{"connect_status", -17}}}}}};
        } else {
            b.cdt["faults"] = {{"13", {{"mode", mode}, {"status", -17}}}};
            board = b.json();
        }
        simclient::TestDevice dev(board);
        auto ta = dev.join("ta");
        EXPECT_FALSE(ask(*ta, kSystemState, flag_request(2))) << mode;
        EXPECT_EQ(dev.wait_exit("fusewarden"), 1) << mode;
        EXPECT_NE(dev.log("fusewarden")
                      .find("Failed to get whether device has ready-for-provision fuse!"),
                  std::string::npos)
            << mode;
    }
}

// Catches the gate not closing (or closing the commits) over IPC, and the mock's answers
// differing from the real object's reads.
TEST(FusewardenSystem, BootDoneGate) {
    FwBoard b;
    b.factory();
    simclient::TestDevice dev(b.json());
    auto nw = dev.join("nw");
    std::optional<Bytes> r = ask(*nw, kOtp, vidl_request(0));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 20u);
    EXPECT_EQ(vidl_rc(r), 0);
    EXPECT_EQ(word_at(*r, 12), 0x5eca1234u);
    EXPECT_EQ(word_at(*r, 16), 0xa7u);
    EXPECT_EQ(*ask(*nw, kOtpMock, vidl_request(0)), *r);
    std::optional<Bytes> cond = ask(*nw, kOtp, vidl_request(4));
    EXPECT_EQ(vidl_rc(cond), 0);
    EXPECT_EQ(word_at(*cond, 12), 0u);  // the factory image meets every fuse condition

    EXPECT_EQ(vidl_rc(ask(*nw, kBootDone, vidl_request(0))), 0);
    EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(0))), -31);
    EXPECT_EQ(vidl_rc(ask(*nw, kOtpMock, vidl_request(20))), -31);
    EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(16))), 0);
    EXPECT_TRUE(dev.wait_log("fusewarden", "read_chip_id failed - ERR_BAD_STATE(-31)"));
}

// Catches a commit that does not reach the fuse array, or reaches it from the mock.
TEST(FusewardenSystem, CommitsPersist) {
    FwBoard b;
    b.factory();
    {
        simclient::TestDevice dev(b.json());
        auto nw = dev.join("nw");
        EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(22))), 0);  // provision done
        write_u32(dev.run_dir() + "/ap_sram.bin", 0x310, 5);
        EXPECT_EQ(vidl_rc(ask(*nw, kOtpMock, vidl_request(16))), 0);
        EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(16))), 0);
        EXPECT_TRUE(dev.wait_log("fusewarden", "S_AP committed version: 5"));
        dev.stop();
    }
    std::string error;
    auto store = sim::otp::FuseStore::open(b.fuse_dir(), &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_TRUE(store->bit(0x3098 + 4));
    EXPECT_TRUE(store->bit(0x3298 + 4));  // the block's copy
    EXPECT_TRUE(store->bit(0xc43));
}

// Catches a device that starts fresh without its fuse array.
TEST(FusewardenSystem, MissingFuseArrayEndsStartUp) {
    FwBoard b;
    simclient::TestDevice dev(b.json());
    int status = dev.wait_exit("fusewarden");
    EXPECT_EQ(status, 256 - 42);
    std::string log = dev.log("fusewarden");
    EXPECT_NE(log.find("memory mapping of otp_sfr failed"), std::string::npos) << log;
    EXPECT_NE(log.find("failed (-42) to initialize otp mgr service"), std::string::npos) << log;
}

// Catches a start-up step that goes on after a failed mapping, or ends with the wrong status.
TEST(FusewardenSystem, MappingFailuresEndStartUp) {
    struct Case {
        const char *region;
        int status;
        std::vector<const char *> lines;
    };
    const Case cases[] = {
        {"fusewarden:21", 1, {"Failed to map fuses2.", "setup() failed"}},
        {"fusewarden:22", 1, {"Failed to map rom heap.", "setup() failed"}},
        {"fusewarden:24",
         256 - 42,
         {"memory mapping of ap_sram failed", "failed (-42) to initialize otp mgr service"}},
    };
    for (const Case &c : cases) {
        FwBoard b;
        b.factory();
        nlohmann::json board = b.json();
        board["faults"] = {{"regions", {{c.region, "map_fail"}}}};
        simclient::TestDevice dev(board);
        int status = dev.wait_exit("fusewarden");
        EXPECT_EQ(status, c.status) << c.region;
        std::string log = dev.log("fusewarden");
        for (const char *line : c.lines) {
            EXPECT_NE(log.find(line), std::string::npos) << c.region << ": " << log;
        }
    }
}

// Catches a second channel served while the port's one channel is open.
TEST(FusewardenSystem, OneChannelAtATime) {
    FwBoard b;
    b.factory();
    simclient::TestDevice dev(b.json());
    auto ta = dev.join("ta");
    handle_t first = ta->connect(kSystemState);
    ASSERT_GE(first, 0);
    ASSERT_GE(simclient::send(first, flag_request(2)), 0);
    simclient::Message m;
    ASSERT_EQ(simclient::receive(first, &m), 0);
    handle_t second = ta->connect(kSystemState);
    ASSERT_GE(second, 0);
    ASSERT_GE(simclient::send(second, flag_request(2)), 0);
    EXPECT_EQ(simclient::receive(second, &m, 300), ERR_TIME_LIMIT);
    close_handle(first);
    EXPECT_EQ(simclient::receive(second, &m), 0);
    EXPECT_EQ(m.data.size(), 24u);
    close_handle(second);
}

// Catches velkactl mis-decoding replies or codes.
TEST(FusewardenSystem, VelkactlCommands) {
    FwBoard b;
    b.factory();
    simclient::TestDevice dev(b.json());
    // velkactl does not wait for ports: wait until fusewarden registered its last one.
    close_handle(dev.join("nw")->connect(kOtpMock));
    struct Case {
        std::string args;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {"otp read_chip_id --as nw", 0, "read_chip_id: 0x000000a75eca1234"},
        {"otp read_check_soc_fuse_condition --as nw --mock", 0, "every condition met"},
        {"otp fuse_rom_patch --as nw", 1, "ERR_NOT_SUPPORTED"},
        {"otp write_fuse_black_key 00 11 --as nw", 2, "KEY takes 32 bytes"},
        {"otp write_fuse_devinfo 0x1122 --as nw", 0, "write_fuse_devinfo: ok"},
        {"otp read_fuse_devinfo --as nw", 0, "read_fuse_devinfo: 0x0000000000001122"},
        {"otp check_sw_custom_config1 " + std::string(64, '0') + " --as nw", 1,
         "failed: OTP_ERR_KEY_CMP_FAIL (0x0213)\n"},
        {"flag 3 --as ta", 0, "flag 3 = 1"},
        {"otp write_fuse_cm_provision_done --as nw", 0, "write_fuse_cm_provision_done: ok"},
        {"otp write_antirbk_non_secure_ap --request 3 --as nw", 0,
         "write_antirbk_non_secure_ap: ok"},
        {"boot-done --as nw", 0, "boot done"},
        {"otp read_chip_id --as nw", 1,
         "failed: ERR_BAD_STATE (-31): the OTP manager is closed until the device restarts "
         "(boot-done was called, or write_otp_sw_block on this port)\n"},
    };
    for (const Case &c : cases) {
        velka_test::CliRun r = velka_test::velkactl(dev, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_TRUE(dev.wait_log("fusewarden", "NS_AP committed version: 3"));
}

int run_status(const std::string &cmd) {
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Catches a factory step that replaces a fused device or writes a different image.
TEST(FusewardenSystem, FactoryTool) {
    FwBoard b;
    const std::string tool = simclient::bin_dir() + "/velka-otp-factory ";
    const std::string board = simclient::source_dir() + "/sim/boards/default.json";
    const std::string dir = b.dir + "/state";
    EXPECT_EQ(run_status(tool + board + " --state-dir " + dir), 0);
    EXPECT_EQ(run_status(tool + board + " --state-dir " + dir), 1);
    EXPECT_EQ(run_status(tool + board + " --state-dir " + dir + " --if-missing"), 0);
    std::string error;
    auto store = sim::otp::FuseStore::open(dir, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->image(), board_factory_image());
    // A board with a key out of place writes no fuse array (velka-sim would refuse it).
    nlohmann::json misplaced = simclient::TestDevice::load_board(board);
    for (auto &p : misplaced["programs"]) {
        for (auto &[number, region] : p["regions"].items()) {
            if (region.value("model", std::string()) == "otp") {
                region["settings"]["power_cut_after_bytes"] = 4;
            }
        }
    }
    const std::string misplaced_text = misplaced.dump();
    b.write_file("misplaced.json", Bytes(misplaced_text.begin(), misplaced_text.end()));
    EXPECT_EQ(run_status(tool + b.dir + "/misplaced.json --state-dir " + b.dir + "/fresh"), 1);
    EXPECT_FALSE(std::filesystem::exists(b.dir + "/fresh"));
    b.write_file("no_otp.json", {'{', '}'});
    EXPECT_EQ(run_status(tool + b.dir + "/no_otp.json --state-dir " + dir), 1);
    EXPECT_EQ(run_status(tool + b.dir + "/no_otp.json --if-missing --state-dir " + dir), 0);
}

// The black-key write request of the sample key (key, aux and their CRC-32) and the bits
// it programs, in order.
struct SampleWrite {
    Bytes args;
    std::vector<uint32_t> seq;
};

SampleWrite sample_write() {
    Bytes key(32);
    Bytes aux(16);
    sample_black_key(key.data(), aux.data());
    Bytes args = concat(key, aux);
    args = concat(args, u32s({static_cast<uint32_t>(crc32(0, args.data(), 48))}));
    return {args, black_key_sequence(key.data(), aux.data())};
}

// Catches lost or half-written fuses after fusewarden dies in the middle of a black-key
// write: after a restart every bit reported done is programmed, at most the one in flight
// besides, nothing else changed, and the key counts as written.
TEST(FusewardenSystem, CrashDuringBlackKeyWrite) {
    const SampleWrite w = sample_write();
    const Bytes &args = w.args;
    const std::vector<uint32_t> &seq = w.seq;

    struct Case {
        const char *mode;
        int crash_at;
        size_t durable;
    };
    const Case cases[] = {{"after_sync", 120, 120}, {"torn", 200, 199}};
    for (const Case &c : cases) {
        FwBoard b;
        b.factory();
        b.otp_faults = {{"crash_after_programs", c.crash_at}, {"crash_mode", c.mode}};
        {
            simclient::TestDevice dev(b.json());
            auto nw = dev.join("nw");
            EXPECT_FALSE(ask(*nw, kOtp, vidl_request(12, args))) << c.mode;
            EXPECT_EQ(dev.wait_exit("fusewarden"), 128 + 9) << c.mode;
        }
        sim::otp::FuseImage expected = board_factory_image();
        for (size_t i = 0; i < c.durable; ++i) {
            expected[seq[i] / 8] |= static_cast<uint8_t>(1u << (seq[i] % 8));
        }
        b.otp_faults = nlohmann::json::object();
        {
            simclient::TestDevice dev(b.json());
            auto nw = dev.join("nw");
            EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(12, args))), 0x240) << c.mode;
            EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(0))), 0) << c.mode;
            dev.stop();
        }
        std::string error;
        auto store = sim::otp::FuseStore::open(b.fuse_dir(), &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->image(), expected) << c.mode;
    }
}

// The pid of a running program of the device, or -1.
pid_t program_pid(const simclient::TestDevice &dev, const std::string &name) {
    for (const auto &p : dev.status().value("programs", nlohmann::json::array())) {
        if (p.value("name", "") == name) {
            return p.value("pid", -1);
        }
    }
    return -1;
}

// Catches a power cut that a booted device survives in part (a program going on after it)
// or a fuse array that recovery leaves wrong: the power goes in the middle of records of a
// black-key write, the whole device stops at once, and after the next boot fusewarden cuts
// the torn record off, every bit reported done is there and nothing else, and the key
// counts as written.
TEST(FusewardenSystem, PowerCutDuringBlackKeyWrite) {
    const SampleWrite w = sample_write();
    const Bytes &args = w.args;
    const std::vector<uint32_t> &seq = w.seq;
    // Bytes written before the cut: inside the first record, inside a middle one, and
    // between two records.
    for (uint64_t cut : {3ull, 100 * 8 + 5ull, 150 * 8ull}) {
        SCOPED_TRACE(cut);
        FwBoard b;
        b.factory();
        b.otp_faults = {{"power_cut_after_bytes", cut}};
        {
            simclient::TestDevice dev(b.json());
            pid_t cdt = program_pid(dev, "cdt");
            ASSERT_GT(cdt, 0);
            auto nw = dev.join("nw");
            EXPECT_FALSE(ask(*nw, kOtp, vidl_request(12, args)));
            // The device goes down by itself, nobody asks it to.
            int kernel = static_cast<int>(syscall(SYS_pidfd_open, dev.kernel_pid(), 0));
            ASSERT_GE(kernel, 0);
            pollfd p{kernel, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1) << "velka-sim still runs after the power cut";
            close(kernel);
            EXPECT_NE(kill(cdt, 0), 0) << "the CDT peer outlived the power cut";
            dev.stop();
        }
        // A bit of the key's first word reported done makes the key count as written; with
        // none, the next write starts afresh and completes.
        const size_t acknowledged = cut / 8;
        const size_t present = acknowledged == 0 ? seq.size() : acknowledged;
        sim::otp::FuseImage expected = board_factory_image();
        for (size_t i = 0; i < present; ++i) {
            expected[seq[i] / 8] |= static_cast<uint8_t>(1u << (seq[i] % 8));
        }
        b.otp_faults = nlohmann::json::object();
        {
            simclient::TestDevice dev(b.json());
            auto nw = dev.join("nw");
            EXPECT_EQ(dev.log("fusewarden").find("cut a torn record") != std::string::npos,
                      cut % 8 != 0)
                << dev.log("fusewarden");
            EXPECT_EQ(vidl_rc(ask(*nw, kOtp, vidl_request(12, args))),
                      acknowledged == 0 ? 0 : 0x240);
            dev.stop();
        }
        std::string error;
        auto store = sim::otp::FuseStore::open(b.fuse_dir(), &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->image(), expected);
    }
}

}  // namespace
