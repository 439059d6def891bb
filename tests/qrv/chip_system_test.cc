// The key-agreement key on a booted device (vaultcore, fusewarden's system-state service and
// the chip peer), through velkactl: provisioned on the first read of each boot, never into a
// chip in production, and the chip reachable by vaultcore alone.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/lib/qrv/client.h"
#include "sim/client/client.h"
#include "sim/client/test_device.h"
#include "sim/devices/otp/factory.h"
#include "sim/devices/otp/fuse_store.h"
#include "tests/common/bytes.h"
#include "tests/common/velkactl_run.h"

namespace {

using velka_test::Bytes;
using velka_test::velkactl;

constexpr char kKakSlot[] = "com.corvale.velka.sealforge.kak";

// fusewarden's fuse array, written once from the default board's factory settings into a
// directory of this test process (the system-state service needs it to start), removed when
// the process ends.
struct FuseDir {
    FuseDir() : path(testing::TempDir() + "chip-system-fuses." + std::to_string(getpid())) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::ifstream in(std::string(std::getenv("VELKA_SOURCE_DIR")) +
                         "/sim/boards/fusewarden/otp_factory.json");
        sim::otp::FuseImage image{};
        std::string error;
        EXPECT_TRUE(
            sim::otp::factory_image_from_settings(nlohmann::json::parse(in), &image, &error))
            << error;
        EXPECT_TRUE(sim::otp::FuseStore::write_factory(path, image, &error)) << error;
    }
    ~FuseDir() {
        std::filesystem::remove_all(path);
    }
    std::string path;
};

const std::string &fuse_dir() {
    static const FuseDir dir;
    return dir.path;
}

// The default board with the chip peer's settings replaced and its requests recorded.
simclient::TestDevice device(nlohmann::json chip_settings) {
    std::string source = std::getenv("VELKA_SOURCE_DIR");
    nlohmann::json board = simclient::TestDevice::load_board(source + "/sim/boards/default.json");
    chip_settings["record_file"] = "chip-requests.log";
    for (auto &p : board["programs"]) {
        if (p["name"] == "chip-proxy") {
            p["settings"] = chip_settings;
        }
        if (p["name"] == "fusewarden") {
            p["regions"]["23"]["settings"] = {{"state_dir", fuse_dir()}};
        }
    }
    return simclient::TestDevice(board);
}

// The key hwkey get prints ("key: <hex>"), or "" when it printed none.
std::string read_key(const simclient::TestDevice &dev, const std::string &who,
                     const std::string &slot) {
    velka_test::CliRun r = velkactl(dev, "hwkey get --as " + who + " " + slot);
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at = r.out.find("key: ");
    if (at == std::string::npos) {
        return "";
    }
    std::string hex = r.out.substr(at + 5);
    return hex.substr(0, hex.find('\n'));
}

nlohmann::json chip_state(const simclient::TestDevice &dev) {
    std::ifstream in(dev.run_dir() + "/chip-state.json");
    return nlohmann::json::parse(in, nullptr, false);
}

std::string sha256_hex(const std::string &hex) {
    Bytes key = velka_test::hex(hex);
    Bytes d(SHA256_DIGEST_LENGTH);
    SHA256(key.data(), key.size(), d.data());
    return velka_test::to_hex(d);
}

std::string recorded_requests(const simclient::TestDevice &dev) {
    std::ifstream in(dev.run_dir() + "/chip-requests.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Catches a key that is not provisioned on the first read of a boot, a provisioned key that
// is not the one sealforge reads, a second read that calls the chip again, and keys that
// change between boots.
TEST(ChipSystem, FirstReadOfEachBootProvisions) {
    std::string keys[2][3];
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        simclient::TestDevice dev = device({{"production", false}, {"clients", {"vaultcore"}}});
        EXPECT_EQ(chip_state(dev)["provisioned"], false);
        std::string kak = read_key(dev, "sealforge", kKakSlot);
        ASSERT_EQ(kak.size(), 64u);
        nlohmann::json st = chip_state(dev);
        EXPECT_EQ(st["provisioned"], true);
        EXPECT_EQ(st["kak_sha256"], sha256_hex(kak));
        EXPECT_EQ(st["calls"], (nlohmann::json{{"1/0", 1}, {"2/25", 1}}));
        velka_test::CliRun shown = velkactl(dev, "chip state");
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.out.find("provisioned  yes\nkak sha256   " + sha256_hex(kak)),
                  std::string::npos)
            << shown.out;
        // GetState {0, 1, 0, 640}, then {0, 2, 25, 2048} 0a 20 and the key.
        EXPECT_EQ(recorded_requests(dev),
                  "00000000010000000000000080020000\n"
                  "000000000200000019000000000800000a20" +
                      kak + "\n");

        EXPECT_EQ(read_key(dev, "sealforge", kKakSlot), kak);
        EXPECT_EQ(chip_state(dev)["calls"], st["calls"]) << "the second read called the chip";

        std::string out =
            read_key(dev, "pelmor-rescue", "com.corvale.velka.pelmor_rescue.outbound_kak");
        std::string in =
            read_key(dev, "pelmor-rescue", "com.corvale.velka.pelmor_rescue.inbound_kak");
        EXPECT_EQ(out.size(), 64u);
        EXPECT_EQ(in.size(), 64u);
        EXPECT_NE(out, in);
        EXPECT_NE(out, kak);
        EXPECT_NE(in, kak);
        keys[boot][0] = kak;
        keys[boot][1] = out;
        keys[boot][2] = in;
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(keys[0][i], keys[1][i]) << "key " << i << " changed between boots";
    }
}

// Catches a key provisioned into a chip in production, or a chip asked again once that
// settled the matter.
TEST(ChipSystem, ChipInProductionIsNeverProvisioned) {
    simclient::TestDevice dev = device({{"production", true}, {"clients", {"vaultcore"}}});
    for (int read = 0; read < 2; read++) {
        EXPECT_EQ(read_key(dev, "sealforge", kKakSlot).size(), 64u);
    }
    nlohmann::json st = chip_state(dev);
    EXPECT_EQ(st["provisioned"], false);
    EXPECT_EQ(st["calls"], (nlohmann::json{{"1/0", 1}}));
}

// Catches a failed chip call that fails the client's read or settles the matter: the chip
// answers the first GetState with a transport failure, so the second read asks again.
TEST(ChipSystem, FailedChipCallLeavesTheMatterOpen) {
    simclient::TestDevice dev =
        device({{"clients", {"vaultcore"}},
                {"faults", {{{"app", 1}, {"command", 0}, {"mode", "transport"}, {"count", 1}}}}});
    EXPECT_EQ(read_key(dev, "sealforge", kKakSlot).size(), 64u);
    EXPECT_EQ(chip_state(dev)["provisioned"], false);
    EXPECT_EQ(read_key(dev, "sealforge", kKakSlot).size(), 64u);
    nlohmann::json st = chip_state(dev);
    EXPECT_EQ(st["provisioned"], true);
    EXPECT_EQ(st["calls"], (nlohmann::json{{"1/0", 2}, {"2/25", 1}}));
    EXPECT_TRUE(dev.wait_log("vaultcore", "Could not check MirrakOS production status: -1"));
}

// The first GetState is answered after 6000 ms, past the call's 5000 ms wait.
const nlohmann::json kLateGetState = {{"app", 1}, {"command", 0}, {"mode", "late"}, {"count", 1}};

struct LateReplyCase {
    const char *name;
    nlohmann::json chip_settings;
    bool provisioned_by_read_3;
};

// Both chips refuse the key on read 2 (result code 6); the second takes it on read 3.
const LateReplyCase kLateReplyCases[] = {
    {"RefusesEveryKey",
     {{"clients", {"vaultcore"}}, {"result_code", 6}, {"faults", {kLateGetState}}},
     false},
    {"RefusesTheKeyOnce",
     {{"clients", {"vaultcore"}},
      {"faults",
       {kLateGetState,
        {{"app", 2}, {"command", 25}, {"mode", "payload"}, {"hex", "0806"}, {"count", 1}}}}},
     true},
};

// Names the case in gtest's output instead of dumping its bytes.
void PrintTo(const LateReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class ChipLateReply : public testing::TestWithParam<LateReplyCase> {};

// Catches a late reply taken as the answer to a later call: read 2 would take the first
// GetState's reply as its own and its own GetState's reply (empty payload, result code 0) as
// the verdict on the key, so a refused provisioning would count as done and read 3 would
// not ask again.
TEST_P(ChipLateReply, NeverAnswersALaterCall) {
    const LateReplyCase &c = GetParam();
    simclient::TestDevice dev = device(c.chip_settings);
    std::string kak = read_key(dev, "sealforge", kKakSlot);
    ASSERT_EQ(kak.size(), 64u);
    EXPECT_TRUE(dev.wait_log("vaultcore", "Could not check MirrakOS production status: -1"));
    EXPECT_EQ(chip_state(dev)["calls"], (nlohmann::json{{"1/0", 1}}));

    EXPECT_EQ(read_key(dev, "sealforge", kKakSlot), kak);
    // The late reply went to the channel vaultcore dropped.
    EXPECT_TRUE(dev.wait_log("chip-proxy", "failed (-15) to send a reply"));
    EXPECT_TRUE(dev.wait_log("vaultcore", "Failed to set KAK (LW error): 6"));
    EXPECT_TRUE(dev.wait_log("vaultcore", "Could not provision MirrakOS with KAK: -1"));
    EXPECT_EQ(chip_state(dev)["provisioned"], false);

    EXPECT_EQ(read_key(dev, "sealforge", kKakSlot), kak);
    nlohmann::json st = chip_state(dev);
    EXPECT_EQ(st["calls"], (nlohmann::json{{"1/0", 3}, {"2/25", 2}})) << "read 3 asked nothing";
    EXPECT_EQ(st["provisioned"], c.provisioned_by_read_3);
    EXPECT_EQ(st["kak_sha256"],
              c.provisioned_by_read_3 ? nlohmann::json(sha256_hex(kak)) : nlohmann::json(nullptr));
    velka_test::CliRun shown = velkactl(dev, "chip state");
    EXPECT_NE(
        shown.out.find(std::string("provisioned  ") + (c.provisioned_by_read_3 ? "yes" : "no")),
        std::string::npos)
        << shown.out;
}

INSTANTIATE_TEST_SUITE_P(ChipSystem, ChipLateReply, testing::ValuesIn(kLateReplyCases),
                         [](const testing::TestParamInfo<LateReplyCase> &info) {
                             return std::string(info.param.name);
                         });

// Catches a chip that answers a caller its board does not list.
TEST(ChipSystem, OnlyListedClientsReachTheChip) {
    simclient::TestDevice dev = device({{"clients", {"vaultcore"}}});
    auto tool = dev.join("test-ta");
    handle_t ch = tool->connect(QRV_PORT);
    ASSERT_GE(ch, 0);
    (void)simclient::send(ch, velka_test::u32s({0, 1, 0, 640}));
    simclient::Message m;
    EXPECT_EQ(simclient::receive(ch, &m), ERR_CHANNEL_CLOSED);
    EXPECT_EQ(chip_state(dev)["calls"], nlohmann::json::object());
}

// Catches a method call that does not reach the chip as its command and request type, a
// request over 3072 bytes or one that does not parse that is sent anyway, a scripted reply
// that is lost, and a tool identity that the chip does not list let through.
TEST(ChipSystem, ChipCallRunsAKeyManagementMethod) {
    simclient::TestDevice dev =
        device({{"clients", {"vaultcore", "test-ta"}},
                {"answers", {{{"app", 2}, {"command", 4}, {"status", 0}, {"payload", "0a0161"}}}}});

    velka_test::CliRun r = velkactl(dev, "chip call DeleteKey --as test-ta --hex 0a00");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("status: OK (0)"), std::string::npos) << r.out;
    nlohmann::json state = chip_state(dev);
    EXPECT_EQ(state["calls"], (nlohmann::json{{"2/7", 1}}));
    EXPECT_EQ(
        state["requests"]["2/7"],
        (nlohmann::json{
            {"type", "mirrak.app.lockwright.DeleteKeyRequest"}, {"decoded", 1}, {"failed", 0}}));
    r = velkactl(dev, "chip state");
    EXPECT_NE(r.out.find("2/7  1  mirrak.app.lockwright.DeleteKeyRequest (1 decoded, 0 failed)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(recorded_requests(dev),
              "00000000020000000700000000000000"
              "0a00\n");

    // 3073 bytes: an empty KeyBlob and a field the schema does not define.
    std::string big = testing::TempDir() + "chip-call-3073." + std::to_string(getpid());
    {
        Bytes wire = {0x0a, 0x00, 0x7a, 0x80 | (3068 & 0x7f), 3068 >> 7};
        wire.resize(3073, 0x70);
        std::ofstream(big, std::ios::binary).write((const char *)wire.data(), wire.size());
    }
    r = velkactl(dev, "chip call DeleteKey --as test-ta --in-file - < " + big);
    std::filesystem::remove(big);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("status: TOO_LARGE (3)"), std::string::npos) << r.out;

    r = velkactl(dev, "chip call DeleteKey --as test-ta --hex 0a05");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("does not parse as mirrak.app.lockwright.DeleteKeyRequest"),
              std::string::npos)
        << r.out;

    r = velkactl(dev,
                 "chip call ExportKey --as test-ta --hex 0801 --reply-hex "
                 "--reply-type mirrak.app.lockwright.KeyBlob");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("reply: 0a0161"), std::string::npos) << r.out;

    // sealforge may join the device but is no caller of the chip.
    r = velkactl(dev, "chip call DeleteKey --as sealforge --hex 0a00");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("status: LINK_FAILED (4)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("velkactl: com.corvale.lpb.qrv refused identity 'sealforge' (the "
                         "identity may not be on the port's access list)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(chip_state(dev)["calls"], (nlohmann::json{{"2/4", 1}, {"2/7", 1}}));

    // Command lines that name no method or no single payload are refused before any call.
    for (const char *args : {"GetState --as test-ta --hex 00", "DeleteKey --as test-ta",
                             "DeleteKey --as test-ta --hex 0a00 --in-file -",
                             "DeleteKey --as test-ta --hex 0a0", "--as test-ta --hex 0a00"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(velkactl(dev, std::string("chip call ") + args).status, 2);
    }
    EXPECT_EQ(chip_state(dev)["calls"], (nlohmann::json{{"2/4", 1}, {"2/7", 1}}));
    r = velkactl(dev, "chip call --help");
    EXPECT_NE(r.out.find("  DeleteKey (7)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  GenerateTeshCsr (40)"), std::string::npos) << r.out;
}

}  // namespace
