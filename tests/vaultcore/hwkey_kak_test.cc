// Slots 0 to 2: the key-agreement key, the decision to provision it into the security chip,
// and its two rescue variants. In one process: the fake kernel carries the messages, the
// CDT, system-state and chip ports are played by the test (the chip by the chip peer's own
// logic), and the engine driver runs against the SSS engine model. The provisioning flag
// and the chip link last as long as the process, so each decision row runs in a child.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cmac.h>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_ckdf.h"
#include "app/vaultcore/hwkey_dev.h"
#include "app/vaultcore/hwkey_kak.h"
#include "app/vaultcore/hwkey_srv.h"
#include "base/lib/qrv/client.h"
#include "lib/cdt/cdt.h"
#include "lib/system_state/system_state.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/devices/sss/sss_engine.h"
#include "sim/peers/qrv/chip_proxy.h"
#include "tests/common/sss_test_engine.h"
#include "tests/vaultcore/expected_prf.h"

namespace fk = fake_kernel;

namespace {

using velka_test::Bytes;
using velka_test::concat;
using velka_test::expected_prf;
using velka_test::u32s;
using velka_test::uuid_bytes;
using velka_test::word_at;

sim::sss::SssEngine &engine() {
    return sss_test::Engine::get().model();
}

// The key as the engine's PRF gives it for sealforge and the KAK context (CDT flag 0 reads
// 0 here: all 16 identity bytes).
Bytes expected_kak() {
    return expected_prf(
        concat(uuid_bytes(sealforge_client_uuid),
               Bytes(deploy_kak_context, deploy_kak_context + DEPLOY_KAK_CONTEXT_LEN)),
        32);
}

// AES-256-CMAC counter-mode KDF computed directly: K(1) || K(2) ... cut to out_len.
Bytes expected_ckdf(const Bytes &secret, const Bytes &fixed, size_t out_len) {
    Bytes out;
    for (uint32_t i = 1; out.size() < out_len; i++) {
        Bytes msg = concat(
            Bytes{(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i}, fixed);
        uint8_t block[16];
        EXPECT_TRUE(AES_CMAC(block, secret.data(), secret.size(), msg.data(), msg.size()));
        out.insert(out.end(), block, block + 16);
    }
    out.resize(out_len);
    return out;
}

const key_slot *slot(size_t i) {
    size_t count = 0;
    const key_slot *table = hwkey_slot_table(&count);
    EXPECT_GT(count, i);
    return &table[i];
}

// The device around the handlers: engine, CDT flag 0 = 0, the system-state service (flag 1
// = prov_flag, or no port at all), and the chip with the given settings.
class KakDevice {
public:
    KakDevice(std::optional<uint64_t> prov_flag, const nlohmann::json &chip_settings)
        : chip_(chip_settings) {
        engine().reset();
        engine().set_logging(false);
        fk::reset();
        EXPECT_EQ(sss_init(), 0);
        fk::serve(CDT_SERVICE_PORT, {[](handle_t srv, const fk::Bytes &req) {
                      fk::reply(srv, concat(u32s({3, 0, word_at(req, 8), 0}), u32s({0, 0})));
                  }});
        if (prov_flag) {
            uint64_t v = *prov_flag;
            fk::serve(SYSTEM_STATE_PORT, {[v](handle_t srv, const fk::Bytes &req) {
                          fk::reply(srv, concat(u32s({3, 0, word_at(req, 8), 0}),
                                                u32s({(uint32_t)v, (uint32_t)(v >> 32)})));
                      }});
        }
        fk::serve(QRV_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      requests.push_back(req);
                      sim::qrv::Answer a = chip_.handle(req);
                      if (a.kind == sim::qrv::Answer::kReply) {
                          fk::reply(srv, a.bytes);
                      }
                  }});
    }
    // Reads slot i: status, and the key in *key.
    int read(size_t i, Bytes *key) {
        uint8_t kbuf[64] = {};
        size_t klen = 0;
        int rc = slot(i)->handler(slot(i), kbuf, sizeof(kbuf), &klen);
        key->assign(kbuf, kbuf + klen);
        return rc;
    }
    // The chip commands called since the last look, as "app/command" words.
    std::string calls() {
        std::string out;
        for (const Bytes &r : requests) {
            out += (out.empty() ? "" : " ") + std::to_string(word_at(r, 4)) + "/" +
                   std::to_string(word_at(r, 8));
        }
        requests.clear();
        return out;
    }
    nlohmann::json chip_state() const {
        return chip_.state();
    }
    std::vector<Bytes> requests;

private:
    sim::qrv::ChipProxy chip_;
};

// Runs f in a child process and returns what it returned; the child's failures show in the
// returned text.
std::string in_child(const std::function<std::string()> &f) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        testing::internal::CaptureStderr();
        std::string out = f();
        (void)testing::internal::GetCapturedStderr();
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

struct DecisionCase {
    const char *what;
    std::optional<uint64_t> prov_flag;  // none: the system-state port can't be reached
    nlohmann::json chip;                // the chip's settings
    const char *first_calls;            // chip commands of the first read
    bool settled;                       // no chip call on the second read
    const char *second_calls;
    bool provisioned;  // the chip holds the key after the first read
};

// Catches a decision that provisions when it must not, settles when it must stay open (or
// the other way round), or fails the client's read; and a provisioned key that is not the
// one the client reads.
TEST(HwkeyKak, ProvisioningDecision) {
    const nlohmann::json get_state_fails = {
        {"faults", {{{"app", 1}, {"command", 0}, {"mode", "transport"}, {"status", 7}}}}};
    const nlohmann::json provision_refused = {{"result_code", 3}};
    const nlohmann::json provision_lost = {
        {"faults", {{{"app", 2}, {"command", 25}, {"mode", "hang"}}}}};
    const DecisionCase cases[] = {
        {"flag 0", 0, {}, "", true, "", false},
        {"flag 2", 2, {}, "", true, "", false},
        {"system state unreachable", std::nullopt, {}, "", true, "", false},
        {"production", 1, {{"production", true}}, "1/0", true, "", false},
        {"GetState fails", 1, get_state_fails, "1/0", false, "1/0", false},
        {"provisioning refused", 1, provision_refused, "1/0 2/25", false, "1/0 2/25", false},
        {"provisioning unanswered", 1, provision_lost, "1/0 2/25", false, "1/0 2/25", false},
        {"provisioned", 1, {}, "1/0 2/25", true, "", true},
    };
    Bytes want = expected_kak();
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = in_child([&] {
            KakDevice dev(c.prov_flag, c.chip);
            std::string out;
            for (int read = 0; read < 2; read++) {
                Bytes key;
                int rc = dev.read(0, &key);
                out += "status " + std::to_string(rc) + (key == want ? " key ok" : " key wrong");
                out += " calls [" + dev.calls() + "]";
                if (read == 0) {
                    out += dev.chip_state()["provisioned"] == true ? " provisioned" : "";
                }
                out += "; ";
            }
            return out;
        });
        std::string second = c.settled ? "" : c.second_calls;
        EXPECT_EQ(got, std::string("status 0 key ok calls [") + c.first_calls + "]" +
                           (c.provisioned ? " provisioned" : "") + "; status 0 key ok calls [" +
                           second + "]; ");
    }
}

// Catches a request that carries anything but the key the client reads, or a wrong header.
TEST(HwkeyKak, ProvisionedBytesAreTheClientsKey) {
    std::string got = in_child([] {
        KakDevice dev(1, {});
        Bytes key;
        std::string out = std::to_string(dev.read(0, &key));
        Bytes want = concat(concat(u32s({0, 2, 25, 2048}), {0x0a, 0x20}), key);
        out += dev.requests.size() == 2 && dev.requests[0] == u32s({0, 1, 0, 640}) &&
                       dev.requests[1] == want
                   ? " exact"
                   : " wrong";
        return out;
    });
    EXPECT_EQ(got, "0 exact");
}

// Catches rescue keys that are not CKDF over the KAK with their label, that equal each other
// or the KAK, or that change between reads.
TEST(HwkeyKak, RescueKeys) {
    std::string got = in_child([] {
        KakDevice dev(0, {});
        Bytes kak = expected_kak();
        auto label = [](const char *s) { return Bytes(s, s + strlen(s) + 1); };
        Bytes out_want = expected_ckdf(kak, label("KestrowRescueReprovisionFromTzToFerrowind"), 32);
        Bytes in_want = expected_ckdf(kak, label("KestrowRescueReprovisionFromFerrowindToTz"), 32);
        Bytes outbound, inbound, again;
        std::string r = std::to_string(dev.read(1, &outbound)) +
                        std::to_string(dev.read(2, &inbound)) + std::to_string(dev.read(1, &again));
        r += outbound == out_want ? " out ok" : " out wrong";
        r += inbound == in_want ? " in ok" : " in wrong";
        r += outbound != inbound && outbound != kak && inbound != kak ? " distinct" : " same";
        r += again == outbound ? " stable" : " unstable";
        r += dev.requests.empty() ? " no chip" : " chip called";
        return r;
    });
    EXPECT_EQ(got, "000 out ok in ok distinct stable no chip");
}

// Catches a rescue slot whose key id has no label answered with a key.
TEST(HwkeyKak, RescueSlotWithUnknownKeyId) {
    std::string got = in_child([] {
        KakDevice dev(0, {});
        key_slot odd = *slot(1);
        odd.key_id = "com.corvale.velka.pelmor_rescue.sideways_kak";
        uint8_t kbuf[32] = {};
        size_t klen = 0;
        int rc = get_pelmor_rescue_kak_key(&odd, kbuf, sizeof(kbuf), &klen);
        return std::to_string(rc) + " " + std::to_string(klen);
    });
    EXPECT_EQ(got, "2 0");
}

// Catches a short output buffer accepted by either handler.
TEST(HwkeyKak, ShortBufferIsBadLength) {
    uint8_t kbuf[31];
    size_t klen = 0;
    EXPECT_EQ(get_lw_kak_key(slot(0), kbuf, sizeof(kbuf), &klen), HWKEY_STATUS_BAD_LENGTH);
    EXPECT_EQ(get_pelmor_rescue_kak_key(slot(1), kbuf, sizeof(kbuf), &klen),
              HWKEY_STATUS_BAD_LENGTH);
    EXPECT_EQ(klen, 0u);
}

// ---- CKDF ----

// Catches a counter of the wrong width or order, a separator added to the fixed input, a
// wrong cut of the last block, and key sizes other than AES-128/256 accepted.
TEST(HwkeyCkdf, AgainstCmacComputedDirectly) {
    Bytes fixed = {'l', 'a', 'b', 'e', 'l', 0};
    for (size_t secret_len : {16u, 32u}) {
        Bytes secret(secret_len, 0x42);
        for (size_t out_len : {32u, 20u, 16u}) {
            SCOPED_TRACE(std::to_string(secret_len) + "/" + std::to_string(out_len));
            Bytes out(out_len + 4, 0xee);
            EXPECT_EQ(
                CKDF(out.data(), out_len, secret.data(), secret.size(), fixed.data(), fixed.size()),
                0);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len),
                      expected_ckdf(secret, fixed, out_len));
            EXPECT_EQ(Bytes(out.begin() + out_len, out.end()), Bytes(4, 0xee));
        }
    }
    uint8_t out[32];
    memset(out, 0xee, sizeof(out));
    Bytes secret24(24, 1);
    EXPECT_EQ(CKDF(out, 32, secret24.data(), 24, fixed.data(), fixed.size()), 1);
    EXPECT_EQ(CKDF(out, 0, secret24.data(), 16, fixed.data(), fixed.size()), 0);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0xee));
}

}  // namespace
