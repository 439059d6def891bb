// The cryptogram and keybox services in one process: the fake kernel carries the messages
// and the anchor-core port is played by the simulated peer's logic. Results are checked
// against a sealer and opener written with BoringSSL from the format alone.
#include "app/vaultcore/iecs/srv.h"

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/keybox/srv.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/aes_reference.h"
#include "tests/common/iecs_reference.h"

namespace fk = fake_kernel;

#if defined(__SANITIZE_ADDRESS__)
#define IECS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IECS_TEST_SANITIZED 1
#endif
#endif

namespace {

using namespace velka_test;

// A key field: the key, zero-padded to 64 bytes.
Bytes field(const Bytes &key) {
    Bytes f = key;
    f.resize(64, 0);
    return f;
}

struct Keys {
    uint32_t type1 = 0;
    Bytes key1;
    uint32_t type2 = 0;
    Bytes key2;
};

Bytes key_words(const Keys &k) {
    return concat(concat(concat(u32s({k.type1, 0}), field(k.key1)), u32s({k.type2, 0})),
                  field(k.key2));
}

// An iecs_request; data_len defaults to the data's length.
Bytes iecs_msg(uint32_t cmd, const Keys &k, const Bytes &data,
               std::optional<uint32_t> data_len = std::nullopt) {
    Bytes hdr = concat(concat(u32s({cmd, 0}), key_words(k)),
                       u32s({data_len.value_or((uint32_t)data.size()), 0}));
    return concat(hdr, data);
}

Bytes u64le(uint64_t v) {
    return u32s({(uint32_t)v, (uint32_t)(v >> 32)});
}

Bytes keybox_device_msg(const Bytes &keybox, std::optional<uint64_t> len = std::nullopt) {
    return concat(concat(u32s({KEYBOX_CMD_DEVICE, 0}), u64le(len.value_or(keybox.size()))), keybox);
}

Bytes keybox_keys_msg(const Keys &k, const Bytes &keybox,
                      std::optional<uint64_t> len = std::nullopt) {
    Bytes hdr = concat(concat(u32s({KEYBOX_CMD_WITH_KEYS, 0}), key_words(k)),
                       u64le(len.value_or(keybox.size())));
    return concat(hdr, keybox);
}

const Bytes kDevicePriv = hex(kDevicePrivateKey);
const Bytes kSignerPriv = hex(kSignerPrivateKey);

Bytes device_pub() {
    static const Bytes pub = p256_public(kDevicePriv);
    return pub;
}

Bytes signer_pub() {
    return Bytes(deploy_keybox_signer_public_key, deploy_keybox_signer_public_key + 64);
}

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)(i * 7 + seed);
    }
    return b;
}

Bytes drop_last(Bytes b) {
    b.pop_back();
    return b;
}

// The 8-byte failure reply.
Bytes status_reply(uint32_t cmd, uint32_t status) {
    return u32s({cmd | 1u, status});
}

class IecsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        testing::internal::CaptureStderr();
        // Forget an anchor-core channel an earlier test left behind.
        (void)lpb_tesh_get_version(true);
        (void)testing::internal::GetCapturedStderr();
        serve_anchor(nlohmann::json::object());
        create_port(IECS_PORT, 1, IECS_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
        create_port(KEYBOX_PORT, 1, KEYBOX_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    }
    void serve_anchor(const nlohmann::json &settings) {
        anchor_ = std::make_unique<sim::anchor::AnchorCore>(settings);
        fk::serve(LPB_TESH_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      anchor_requests_.push_back(req);
                      sim::anchor::Answer a;
                      if (anchor_on_own_thread_) {
                          std::thread([&] { a = anchor_->handle(req); }).join();
                      } else {
                          a = anchor_->handle(req);
                      }
                      if (a.kind == sim::anchor::Answer::kReply) {
                          fk::reply(srv, a.bytes);
                      } else if (a.kind == sim::anchor::Answer::kClose) {
                          fk::close(srv);
                      }
                  }});
    }
    struct Chan {
        handle_t client;
        handle_t server;
        bool keybox;
    };
    Chan connect(bool keybox) {
        const char *port = keybox ? KEYBOX_PORT : IECS_PORT;
        const app_uuid &who = keybox ? sealforge_client_uuid : client14_uuid;
        handle_t client = fk::connect_as(port, who);
        app_uuid peer{};
        handle_t server = accept_channel(fk::port_handle(port), &peer);
        return {client, server, keybox};
    }
    // Sends msg on the channel and serves it: the service's result, the reply (nullopt
    // when none) in *reply.
    int exchange(const Chan &c, const Bytes &msg, std::optional<Bytes> *reply) {
        fk::send(c.client, msg);
        testing::internal::CaptureStderr();
        int rc = c.keybox ? keybox_serve_request(nullptr, c.server, nullptr)
                          : iecs_serve_request(nullptr, c.server, nullptr);
        log_ = testing::internal::GetCapturedStderr();
        Bytes r;
        *reply = fk::receive(c.client, &r) ? std::optional<Bytes>(r) : std::nullopt;
        return rc;
    }
    // One request on a fresh channel; its reply (empty when none).
    Bytes call(bool keybox, const Bytes &msg) {
        std::optional<Bytes> reply;
        EXPECT_EQ(exchange(connect(keybox), msg, &reply), 0);
        return reply.value_or(Bytes());
    }
    // The output of a successful reply; fails the test for any other reply.
    Bytes output_of(const Bytes &reply, uint32_t cmd) {
        EXPECT_GE(reply.size(), 16u);
        if (reply.size() < 16) {
            return {};
        }
        EXPECT_EQ(word_at(reply, 0), cmd | 1u);
        EXPECT_EQ(word_at(reply, 4), 0u) << log_;
        EXPECT_EQ(word_at(reply, 8), reply.size() - 16);
        EXPECT_EQ(word_at(reply, 12), 0u);
        return Bytes(reply.begin() + 16, reply.end());
    }
    Bytes seal(const Keys &k, const Bytes &plain) {
        return output_of(call(false, iecs_msg(IECS_CMD_ENCRYPT_SIGN, k, plain)),
                         IECS_CMD_ENCRYPT_SIGN);
    }
    size_t exchanges_seen() const {
        size_t n = 0;
        for (const Bytes &r : anchor_requests_) {
            n += r.size() >= 4 && word_at(r, 0) == TESH_OP_KEY_EXCHANGE;
        }
        return n;
    }

    std::unique_ptr<sim::anchor::AnchorCore> anchor_;
    std::vector<Bytes> anchor_requests_;
    bool anchor_on_own_thread_ = false;
    std::string log_;
};

// One party's keys: the device's (type 0) or a fresh key pair (type 1).
struct Party {
    uint32_t type;
    Bytes priv;
    Bytes pub;
};

Party party(uint32_t type) {
    Bytes priv = type == 0 ? kDevicePriv : p256_generate();
    return {type, priv, p256_public(priv)};
}

// Catches any departure from the cryptogram format or key schedule, in either direction:
// what the service seals, an independent opener opens (and the service opens it again),
// and what an independent sealer seals, the service opens; for device and request keys
// on both sides and plaintexts of 0, 1 and 1876 bytes.
TEST_F(IecsTest, InteroperatesWithAnIndependentImplementation) {
    for (uint32_t recipient_type : {0u, 1u}) {
        for (uint32_t sender_type : {0u, 1u}) {
            for (size_t len : {0u, 1u, 1876u}) {
                SCOPED_TRACE("recipient type " + std::to_string(recipient_type) + ", sender type " +
                             std::to_string(sender_type) + ", " + std::to_string(len) + " bytes");
                Party recipient = party(recipient_type);
                Party sender = party(sender_type);
                Bytes plain = pattern(len);
                Bytes c = seal({recipient_type, recipient.pub, sender_type, sender.priv}, plain);
                ASSERT_EQ(c.size(), len + 172);
                EXPECT_EQ(Bytes(c.begin() + 1, c.begin() + 65), sender.pub);
                EXPECT_EQ(ref_iecs_open(recipient.priv, c), plain);

                Keys open_keys = {recipient_type, recipient.priv, sender_type, sender.pub};
                Bytes ours = ref_iecs_seal(sender.priv, recipient.pub, p256_generate(), plain);
                for (const Bytes &cryptogram : {c, ours}) {
                    Bytes reply =
                        call(false, iecs_msg(IECS_CMD_DECRYPT_VERIFY, open_keys, cryptogram));
                    EXPECT_EQ(output_of(reply, IECS_CMD_DECRYPT_VERIFY), plain);
                }
            }
        }
    }
}

// Catches a reused ephemeral key (and with it the nonce) between two seals.
TEST_F(IecsTest, EachSealHasItsOwnEphemeralKey) {
    Bytes a = seal({}, pattern(10));
    Bytes b = seal({}, pattern(10));
    EXPECT_NE(Bytes(a.begin() + 66, a.begin() + 130), Bytes(b.begin() + 66, b.begin() + 130));
    EXPECT_NE(Bytes(a.begin() + 144, a.begin() + 156), Bytes(b.begin() + 144, b.begin() + 156));
}

// Catches wrong reply statuses or partial replies for malformed and refused cryptogram
// requests, among them a header shorter than its fixed part whose data length would wrap
// around and a stored length whose sum with the overhead would wrap in 32 bits.
TEST_F(IecsTest, CryptogramRequestStatuses) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    Bytes good = seal({}, hello);
    Bytes wrapping = good;
    wrapping.resize(171);
    memcpy(wrapping.data() + 138, "\xff\xff\xff\xff", 4);
    Bytes short159 = iecs_msg(2, {}, {}, 0xffffffffu);
    short159.resize(159);
    Party stranger = party(1);
    Bytes off_curve = device_pub();
    off_curve[63] ^= 1;
    struct Case {
        const char *what;
        Bytes msg;
        Bytes reply;
    } cases[] = {
        {"159-byte request", drop_last(iecs_msg(2, {}, {})), status_reply(2, 1)},
        {"159 bytes, data length 0xffffffff", short159, status_reply(2, 1)},
        {"8-byte request", u32s({2, 0}), status_reply(2, 1)},
        {"data length one short", iecs_msg(2, {}, hello, 4), status_reply(2, 1)},
        {"data length one long", iecs_msg(2, {}, hello, 6), status_reply(2, 1)},
        {"key1 type 2", iecs_msg(2, {2, {}, 0, {}}, hello), status_reply(2, 1)},
        {"key2 type 2", iecs_msg(0, {0, {}, 2, {}}, good), status_reply(0, 1)},
        {"command 1", iecs_msg(1, {}, hello), status_reply(1, 1)},
        {"command 3", iecs_msg(3, {}, hello), status_reply(3, 1)},
        {"1877-byte plaintext", iecs_msg(2, {}, pattern(1877)), status_reply(2, 1)},
        {"recipient key off the curve", iecs_msg(2, {1, off_curve, 0, {}}, hello),
         status_reply(2, 1)},
        {"155-byte cryptogram", iecs_msg(0, {}, Bytes(good.begin(), good.begin() + 155)),
         status_reply(0, 1)},
        {"stored length 0xffffffff in 171 bytes", iecs_msg(0, {}, wrapping), status_reply(0, 1)},
        {"another expected sender", iecs_msg(0, {0, {}, 1, stranger.pub}, good),
         status_reply(0, 1)},
        {"recipient private key 0", iecs_msg(0, {1, Bytes(32, 0), 0, {}}, good),
         status_reply(0, 4)},
        {"wrong recipient key", iecs_msg(0, {1, stranger.priv, 0, {}}, good), status_reply(0, 5)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(call(false, c.msg), c.reply) << c.what << "\n" << log_;
    }
    EXPECT_NE(log_.find("iecs: "), std::string::npos);
}

// Catches "Invalid IECS command" logged without its tag or the command.
TEST_F(IecsTest, UnknownCommandIsLogged) {
    EXPECT_EQ(call(false, iecs_msg(1, {}, {})), status_reply(1, 1));
    EXPECT_NE(log_.find("iecs: "), std::string::npos);
    EXPECT_NE(log_.find(": Invalid IECS command: 1\n"), std::string::npos) << log_;
}

// Catches a tampered field that opens anyway or is refused with the wrong status, and an
// ephemeral key off the curve that reaches a key exchange with the device key.
TEST_F(IecsTest, TamperedCryptograms) {
    Bytes good = seal({}, pattern(40));
    Bytes other_point = p256_public(p256_generate());
    struct Case {
        const char *field;
        size_t offset;
        uint32_t status;
        bool exchanges;  // whether the open reaches the key exchanges
    } cases[] = {
        {"sender prefix", 0, 1, false},
        {"sender key", 20, 1, false},
        {"ephemeral prefix", 65, 1, false},
        {"ephemeral key, off the curve", 100, 1, false},
        {"counter", 130, 5, true},
        {"length", 138, 1, false},
        {"reserved", 143, 5, true},
        {"nonce", 150, 5, true},
        {"ciphertext", 160, 5, true},
        {"tag", 172 + 40 - 1, 5, true},
        {"ephemeral key, on the curve", 0, 5, true},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        if (std::string(c.field) == "ephemeral key, on the curve") {
            std::copy(other_point.begin(), other_point.end(), bad.begin() + 66);
        } else {
            bad[c.offset] ^= 0x08;
        }
        size_t before = exchanges_seen();
        EXPECT_EQ(call(false, iecs_msg(0, {}, bad)), status_reply(0, c.status)) << c.field;
        EXPECT_EQ(exchanges_seen() > before, c.exchanges) << c.field;
    }
    EXPECT_EQ(output_of(call(false, iecs_msg(0, {}, good)), 0), pattern(40));
}

// Catches a failed receive that answers, closes the channel or leaves the message queued
// (which would stall the channel): the next request on the same channel is answered.
TEST_F(IecsTest, FailedReceiveKeepsTheChannel) {
    for (bool keybox : {false, true}) {
        Chan c = connect(keybox);
        for (const Bytes &bad : {Bytes(7, 0), Bytes(IECS_MAX_MSG_SIZE + 1, 0)}) {
            std::optional<Bytes> reply;
            EXPECT_EQ(exchange(c, bad, &reply), keybox ? 4 : 1) << bad.size();
            EXPECT_FALSE(reply) << bad.size();
            EXPECT_EQ(fk::queued(c.server), 0u) << bad.size();
            EXPECT_FALSE(fk::peer_closed(c.client));
            EXPECT_NE(log_.find(keybox ? "keybox: " : "iecs: "), std::string::npos);
            EXPECT_NE(log_.find(keybox ? "to receive Keybox message" : "to receive IECS request"),
                      std::string::npos);
        }
        std::optional<Bytes> reply;
        EXPECT_EQ(exchange(c, u32s({5, 0, 0, 0}), &reply), 0);
        EXPECT_EQ(reply, status_reply(5, 1));
    }
}

// Whether secret lies in the 64 KiB of stack below the caller's frame, where the frames
// of the calls it made before lay. A plain loop: a called function would overwrite what it
// reads.
__attribute__((noinline)) bool stack_holds(const Bytes &secret) {
    volatile uint8_t mark = 0;
    const volatile uint8_t *top = &mark;
    const size_t span = 65536;
    for (size_t i = secret.size(); i < span; i++) {
        const volatile uint8_t *p = top - i;
        size_t j = 0;
        while (j < secret.size() && p[j] == secret[j]) {
            j++;
        }
        if (j == secret.size()) {
            return true;
        }
    }
    return false;
}

// The secret values of a cryptogram's key schedule, from the sender's side.
struct Schedule {
    Bytes z1, z2, k, kiv;
};

Schedule schedule(const Bytes &ephemeral_priv, const Bytes &sender_priv, const Bytes &recipient_pub,
                  const Bytes &cryptogram) {
    Schedule s;
    s.z1 = p256_ecdh(ephemeral_priv, recipient_pub);
    s.z2 = p256_ecdh(sender_priv, recipient_pub);
    Bytes prk = hmac_sha256(iecs_salt(cryptogram), concat(s.z1, s.z2));
    Bytes sender_pub = p256_public(sender_priv);
    s.k = hkdf_expand_32(prk, iecs_info("\x01"
                                        "crypt",
                                        sender_pub, recipient_pub));
    s.kiv = hkdf_expand_32(prk, iecs_info("\x02"
                                          "IVgen",
                                          sender_pub, recipient_pub));
    return s;
}

// Zeroes the 64 KiB of stack below the caller's frame, so that what the test's own
// computations left there does not count.
__attribute__((noinline)) void scrub_stack() {
    volatile uint8_t area[65536 + 1024];
    for (size_t i = 0; i < sizeof(area); i++) {
        area[i] = 0;
    }
}

// A keybox sealed to the device by the signer of the deployment, with this body.
Bytes device_keybox(const Bytes &body, const Bytes &signer = kSignerPriv) {
    return ref_keybox(signer, device_pub(), random_bytes(32), pattern(12, 9), body);
}

// Catches wrong statuses or partial replies for keybox requests, among them lengths whose
// sum with the header would wrap in 32 bits, and the device command opening a keybox of
// another signer.
TEST_F(IecsTest, KeyboxRequestStatuses) {
    Bytes body100 = pattern(100, 3);
    Bytes kb = device_keybox(body100);
    Bytes kb248 = device_keybox(pattern(16));
    ASSERT_EQ(kb248.size(), 248u);
    Bytes bad_tag = kb;
    bad_tag.back() ^= 1;
    // A header that opens but carries 31 bytes: the keybox's cryptogram then ends a byte
    // before offset 204, so the stored length does not match.
    Bytes short_key_header = concat(
        ref_iecs_seal(kSignerPriv, device_pub(), p256_generate(), Bytes(31, 7)), pattern(60));
    Party r = party(1);
    Bytes kb_to_r = ref_keybox(kSignerPriv, r.pub, random_bytes(32), pattern(12), body100);
    Keys device_keys = {0, {}, 1, signer_pub()};
    struct Case {
        const char *what;
        Bytes msg;
        uint32_t cmd;
        uint32_t status;
        Bytes body;
    } cases[] = {
        {"device keybox", keybox_device_msg(kb), 0, 0, body100},
        {"248-byte keybox", keybox_device_msg(kb248), 0, 0, pattern(16)},
        {"247-byte keybox", keybox_device_msg(drop_last(kb248)), 0, 1, {}},
        {"keybox length one short", keybox_device_msg(kb, kb.size() - 1), 0, 1, {}},
        {"keybox length one long", keybox_device_msg(kb, kb.size() + 1), 0, 1, {}},
        {"keybox length + 2^32", keybox_device_msg(kb, kb.size() + (1ull << 32)), 0, 1, {}},
        {"15-byte request", drop_last(keybox_device_msg({})), 0, 1, {}},
        {"another signer", keybox_device_msg(device_keybox(body100, p256_generate())), 0, 2, {}},
        {"body tag changed", keybox_device_msg(bad_tag), 0, 2, {}},
        {"31-byte body key", keybox_device_msg(short_key_header), 0, 2, {}},
        {"command 2000, types 0/0", keybox_keys_msg({}, kb), 2000, 2, {}},
        {"command 2000, device and signer key", keybox_keys_msg(device_keys, kb), 2000, 0, body100},
        {"command 2000, request keys", keybox_keys_msg({1, r.priv, 1, signer_pub()}, kb_to_r), 2000,
         0, body100},
        {"command 2000, length + 2^32",
         keybox_keys_msg(device_keys, kb, kb.size() + (1ull << 32)),
         2000,
         1,
         {}},
        {"command 2000, key type 2", keybox_keys_msg({2, {}, 1, signer_pub()}, kb), 2000, 1, {}},
        {"command 2000, 159 bytes", drop_last(keybox_keys_msg({}, {})), 2000, 1, {}},
        {"command 5", keybox_device_msg(kb), 5, 1, {}},
    };
    for (Case &c : cases) {
        memcpy(c.msg.data(), &c.cmd, 4);
        Bytes reply = call(true, c.msg);
        if (c.status != 0) {
            EXPECT_EQ(reply, status_reply(c.cmd, c.status)) << c.what << "\n" << log_;
            continue;
        }
        ASSERT_GE(reply.size(), 16u) << c.what;
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16),
                  concat(u32s({c.cmd | 1u, 0}), u64le(c.body.size())))
            << c.what;
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), c.body) << c.what;
    }
}

// Catches a private key from the request, the body key of a keybox or the ephemeral key of
// a seal, or the key schedule's secrets (Z1, Z2, K, Kiv) left on the stack after the reply.
// The anchor core runs on a thread of its own here, so that only the services' own frames
// lie below this one. The PRK is not looked for: BoringSSL's HMAC set-up, which HKDF-Expand
// runs with the PRK as its key, leaves a copy of its key in its own frame.
TEST_F(IecsTest, SecretsAreWipedFromTheStack) {
#if defined(IECS_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizer keeps frames of its own";
#endif
    anchor_on_own_thread_ = true;
    // A first round binds the library calls: the dynamic linker saves the vector registers
    // on the stack when it resolves one.
    Party warm_up = party(1);
    call(false, iecs_msg(0, {1, warm_up.priv, 0, {}}, seal({1, warm_up.pub, 0, {}}, {1})));
    call(true, keybox_device_msg(device_keybox(pattern(20))));
    Party recipient = party(1);
    Bytes body_key = random_bytes(32);
    Bytes kb = ref_keybox(kSignerPriv, recipient.pub, body_key, pattern(12), pattern(64));
    Bytes ephemeral = p256_generate();
    Bytes c = ref_iecs_seal(kSignerPriv, recipient.pub, ephemeral, pattern(64));
    Bytes open_msg = iecs_msg(0, {1, recipient.priv, 1, signer_pub()}, c);
    Bytes keybox_msg = keybox_keys_msg({1, recipient.priv, 1, signer_pub()}, kb);
    scrub_stack();
    call(false, open_msg);
    Schedule open = schedule(ephemeral, kSignerPriv, recipient.pub, c);
    EXPECT_FALSE(stack_holds(recipient.priv)) << "recipient key after an open";
    EXPECT_FALSE(stack_holds(open.z1) || stack_holds(open.z2)) << "Z1, Z2 of an open";
    EXPECT_FALSE(stack_holds(open.k)) << "K of an open";
    scrub_stack();
    call(true, keybox_msg);
    EXPECT_FALSE(stack_holds(recipient.priv)) << "recipient key after a keybox";
    EXPECT_FALSE(stack_holds(body_key)) << "body key";

    Party sender = party(1);
    anchor_requests_.clear();
    Bytes seal_msg = iecs_msg(2, {0, {}, 1, sender.priv}, pattern(64));
    scrub_stack();
    Bytes sealed = output_of(call(false, seal_msg), 2);
    EXPECT_FALSE(stack_holds(sender.priv)) << "sender key after a seal";
    // The ephemeral key is the supplied key of the first exchange.
    std::optional<Bytes> seal_ephemeral;
    for (const Bytes &r : anchor_requests_) {
        if (!seal_ephemeral && r.size() == 112 && word_at(r, 0) == TESH_OP_KEY_EXCHANGE) {
            seal_ephemeral = Bytes(r.begin() + 80, r.end());
        }
    }
    ASSERT_TRUE(seal_ephemeral);
    Schedule seal = schedule(*seal_ephemeral, sender.priv, device_pub(), sealed);
    EXPECT_FALSE(stack_holds(*seal_ephemeral)) << "ephemeral key";
    EXPECT_FALSE(stack_holds(seal.z1) || stack_holds(seal.z2)) << "Z1, Z2 of a seal";
    EXPECT_FALSE(stack_holds(seal.k)) << "K of a seal";
    EXPECT_FALSE(stack_holds(seal.kiv)) << "Kiv of a seal";
}

}  // namespace
