// The RSA service in one process: requests through the fake kernel to hwrsa_serve_request,
// the engine driver against the SSS engine model, results checked against BoringSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwrsa/srv.h"
#include "platform/rt/log_stream.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/common/rsa_reference.h"
#include "tests/common/sss_test_engine.h"
#include "tests/common/test_random.h"
#include "tools/hwrsa_client/hwrsa_request.h"

namespace fk = fake_kernel;

namespace {

using hwrsa_client::encrypt_request;
using hwrsa_client::Request;
using hwrsa_client::verify_request;
using velka_test::Bytes;
using velka_test::random_bytes;
using velka_test::ref_oaep_decrypt;
using velka_test::ref_sign;
using velka_test::rsa_key;
using velka_test::RsaKey;
using velka_test::sha256;

// What one request got: the callback's result, the reply (empty when none) and the log.
struct Outcome {
    // The service callback's return value. A request refused with an error reply still leaves this
    // at 0; a negative value goes with a closed channel.
    int rc = 0;
    bool replied = false;
    hwrsa_client::Reply reply;
    // Length of the raw reply, kept because parsing does not preserve it: 8 is a bare header, and
    // 264 is that header plus a 256-byte ciphertext.
    size_t reply_len = 0;
    std::string log;
};

// Holds both ends of one channel in a single thread. No event loop runs: a test queues a message
// on the client end, then calls the service callback directly on the server end.
class HwrsaSrv : public ::testing::Test {
protected:
    // Also called in mid-test to replace a closed channel, so it has to rebuild everything from
    // fk::reset() on and rely on nothing left by an earlier run. The order matters: the port
    // exists before the client connects, and the connection is pending before it is accepted.
    void SetUp() override {
        sss_test::Engine::get();
        fk::reset();
        // One receive buffer is enough, since exchange() has each message served before the next
        // is sent.
        port_ = create_port(HWRSA_PORT, 1, HWRSA_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
        // Connects under an identity from the deployed client list, the one that the service's
        // port is meant to admit.
        client_ = fk::connect_as(HWRSA_PORT, *deploy_hwrsa_clients[0]);
        app_uuid peer{};
        server_ = accept_channel(port_, &peer);
    }

    // Carries one request through the whole path, synchronously: queue, serve, then collect the
    // log and any reply. The channel must be open on entry, and may be closed on return if the
    // service rejected the message.
    Outcome exchange(const Bytes &msg) {
        Outcome o;
        fk::send(client_, msg);
        testing::internal::CaptureStderr();
        o.rc = hwrsa_serve_request(nullptr, server_, nullptr);
        // Flushed while the capture is still on; text left in the stream's buffer would be missing
        // from this outcome and could turn up in the next one.
        velka_rt::log_stream_flush();
        o.log = testing::internal::GetCapturedStderr();
        Bytes reply;
        o.replied = fk::receive(client_, &reply);
        o.reply_len = reply.size();
        if (o.replied) {
            // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
            // so do not compile in a function that returns an Outcome.
            EXPECT_TRUE(hwrsa_client::parse_reply(reply, &o.reply));
        }
        return o;
    }

    handle_t port_ = NO_HANDLE, client_ = NO_HANDLE, server_ = NO_HANDLE;
};

// Edits a copy, so the good request shared by many rows stays intact. Only the header changes: a
// descriptor can then claim an offset or length that the data behind it does not match.
Bytes with_header(const Request &r, const std::function<void(hwrsa_request *)> &edit) {
    Request copy = r;
    edit(&copy.header);
    return copy.build();
}

// Catches any request handling that departs from the service's rules: each request of the
// table gets its reply (or none, and a closed channel), its log lines, and a channel that
// still serves a good request afterwards.
TEST_F(HwrsaSrv, EdgeCases) {
    const RsaKey &key = rsa_key(2048, 65537);
    Bytes pt10 = random_bytes(10);
    Bytes hash = sha256(random_bytes(50));
    Bytes sig = ref_sign(key, hash);
    Bytes bad_sig = sig;
    bad_sig[7] ^= 1;
    // s + n is congruent to s modulo n, so raising it to e recovers the same padded hash. Only a
    // check that the signature is below the modulus can turn it down.
    velka_test::SignedPlusN plus_n = velka_test::signed_plus_modulus(key);
    // The first byte, 0xc3, has its top bit set, so each modulus really has its full length. n4096
    // is named for its bits: 512 bytes * 8.
    Bytes n300(300, 0xc3), n4096(512, 0xc3), n127(127, 0xc3);
    // The layout that the edited rows depend on: the data starts at 64, the 10-byte plaintext ends
    // at 74, and the 256-byte modulus ends at 330. A modulus length of 257 thus runs one byte
    // over.
    Request enc = encrypt_request(65537, key.n, pt10);
    Request ver = verify_request(65537, key.n, hash, sig);
    Request too_long = ver;
    too_long.data.resize(HWRSA_MAX_MSG_SIZE + 1 - sizeof(hwrsa_request), 0);

    struct Case {
        const char *what;
        Bytes msg;
        int rc;            // the callback's result; negative: closed, no reply
        uint32_t cmd;      // of the reply
        int32_t status;    // of the reply
        size_t reply_len;  // of the reply
        // Substrings that must each occur in the log. An empty list checks nothing; it does not
        // demand a silent log.
        std::vector<std::string> log;
    };
    // Bad arguments are answered with an error status and rc 0; only a malformed header or a short
    // message gives a negative rc. A reply's cmd is the request's with the low bit set, as 2 gives
    // 3 and 6 gives 7. The rows with e_in 0 also carry the 300-byte modulus, so they pin the order
    // of checks: the exponent is reported before the size.
    const Case cases[] = {
        {"encrypt: pt at 64, n at 74, ct_out at 8", enc.build(), 0, 3, 0, 264, {}},
        {"n_in after a gap",
         with_header(enc, [](hwrsa_request *h) { h->desc[1].offset = 80; }),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"offset is not equal to the one specified by data_desc", "failed to set n_in"}},
        {"ct_out at 16",
         with_header(enc, [](hwrsa_request *h) { h->desc[2].offset = 16; }),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"failed to set ct_out"}},
        {"ct_out of 255 bytes",
         encrypt_request(65537, key.n, pt10, 255).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"hwrsa: ", "Ciphertext buffer not large enough to hold result."}},
        {"ct_out past 4096",
         encrypt_request(65537, key.n, pt10, 4089).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"offset (***) exceeds the maximum message size", "failed to set ct_out"}},
        {"pt_in past the message",
         with_header(enc, [](hwrsa_request *h) { h->desc[1].len = 257; }),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"exceeds the maximum message size", "failed to set n_in"}},
        {"pt_in length overflows",
         with_header(enc, [](hwrsa_request *h) { h->desc[0].len = UINT64_MAX; }),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"the calculation of offset overflows", "failed to set pt_in"}},
        {"plaintext of k - 65 bytes",
         encrypt_request(65537, key.n, Bytes(191, 1)).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"Plaintext too long to be accurately covered by encryption"}},
        {"modulus of 127 bytes",
         encrypt_request(65537, n127, pt10).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"Public Modulus n length is invalid"}},
        {"4096-bit modulus",
         encrypt_request(65537, n4096, pt10).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"encrypt failed: -8"}},
        {"encrypt, e_in 0",
         encrypt_request(0, n300, pt10).build(),
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"e_in argument is zero"}},
        {"header only",
         {2, 0, 0, 0, 0, 0, 0, 0},
         0,
         3,
         ERR_BAD_ARGS,
         8,
         {"pt_in argument is missing"}},
        {"verify: valid", ver.build(), 0, 5, 0, 8, {}},
        {"verify: wrong signature",
         verify_request(65537, key.n, hash, bad_sig).build(),
         0,
         5,
         ERR_INVALID,
         8,
         {"crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -7"}},
        {"verify: s + n",
         verify_request(65537, key.n, plus_n.hash, plus_n.sig_plus_n).build(),
         0,
         5,
         ERR_INVALID,
         8,
         {}},
        {"verify: 300-byte modulus",
         verify_request(65537, n300, hash, Bytes(300, 1)).build(),
         0,
         5,
         ERR_BAD_ARGS,
         8,
         {"Modulus size (300) not supported"}},
        {"verify: 300-byte modulus, signature above n",
         verify_request(65537, n300, hash, Bytes(300, 0xff)).build(),
         0,
         5,
         ERR_BAD_ARGS,
         8,
         {"Modulus size (300) not supported"}},
        {"verify: e_in 0",
         verify_request(0, n300, hash, Bytes(300, 1)).build(),
         0,
         5,
         ERR_BAD_ARGS,
         8,
         {"e_in argument is zero"}},
        {"verify: no hash",
         verify_request(65537, key.n, {}, sig).build(),
         0,
         5,
         ERR_BAD_ARGS,
         8,
         {"hash_in argument is missing"}},
        {"cmd 6",
         with_header(ver, [](hwrsa_request *h) { h->cmd = 6; }),
         0,
         7,
         ERR_NOT_IMPLEMENTED,
         8,
         {"unsupported request: 6"}},
        {"reserved 1",
         with_header(ver, [](hwrsa_request *h) { h->reserved = 1; }),
         ERR_INVALID,
         0,
         0,
         0,
         {"bad general header, reserved not 0, (1)"}},
        {"7 bytes",
         {2, 0, 0, 0, 0, 0, 0},
         ERR_BAD_LEN,
         0,
         0,
         0,
         {"unexpected msg size: buffer too small or too big", "failed (-32) to hwrsa_read_req()"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reconnects only when needed, so rows that got a reply go on sharing one channel and
        // state left over from one row would show in the next.
        if (!fk::accepted(client_) || fk::peer_closed(client_)) {
            SetUp();  // the previous case closed the channel
        }
        Outcome o = exchange(c.msg);
        EXPECT_EQ(o.rc, c.rc);
        // A reply must be present exactly when the callback did not fail; a reply sent before
        // closing would be caught here.
        EXPECT_EQ(o.replied, c.rc >= 0);
        if (o.replied) {
            EXPECT_EQ(o.reply.cmd, c.cmd);
            EXPECT_EQ(o.reply.status, c.status);
            EXPECT_EQ(o.reply_len, c.reply_len);
        }
        for (const std::string &line : c.log) {
            EXPECT_NE(o.log.find(line), std::string::npos) << line << " in\n" << o.log;
        }
        // The channel is gone after a negative result, so the follow-up request below could not be
        // sent on it.
        if (c.rc < 0) {
            continue;
        }
        // Only a successful encryption is longer than the 8-byte header. OAEP is randomized, so
        // the ciphertext cannot be compared with a fixed value and is decrypted with the reference
        // key instead.
        if (c.reply_len > 8) {
            EXPECT_EQ(ref_oaep_decrypt(key, o.reply.ciphertext), pt10);
        }
        // The channel still serves.
        Outcome next = exchange(ver.build());
        EXPECT_EQ(next.reply.status, 0);
    }
}

}  // namespace
