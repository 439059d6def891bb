// RSA on a booted device beside its floor, on the paired harness (bench/common/paired.h):
//   ours     one hwrsa request on an open channel: OAEP-SHA-256 encryption of 32 bytes, or
//            PKCS #1 v1.5 SHA-256 verification of a good signature (2048-bit key, e = 65537);
//   floor    the same operation by BoringSSL in this process plus one raw socket-pair round
//            trip of the request's and the reply's sizes to a forked server;
//   served   (for information) the raw server doing the BoringSSL operation itself before it
//            replies, so that the client waits for it as it waits for vaultcore;
//   BoringSSL the operation alone (for information: a round trip between two processes may
//            cost more than the whole operation, so this ratio measures the machine's
//            wake-up latency more than our code).
// Before timing, a ciphertext of the device opens with BoringSSL and the good signature
// verifies; then every reply's command, status and length is checked, and every floor's
// result. Target: ours/floor time at most 1.3 for each operation.
//
//   build-rel/bin/hwrsa_oaep_bench [--check] [--rounds=N] ...
#include <openssl/rsa.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "bench/common/device_env.h"
#include "bench/common/paired.h"
#include "bench/common/raw_server.h"
#include "bench/common/velka_call.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/board_identities.h"
#include "tests/common/bytes.h"
#include "tests/common/rsa_reference.h"
#include "tests/common/vaultcore_board.h"
#include "tools/hwrsa_client/hwrsa_request.h"

using velka_test::Bytes;

namespace {

constexpr size_t kPlaintextLen = 32;
// The first word of a raw request: what the server does before its reply.
constexpr uint32_t kRawEcho = 0, kRawEncrypt = 1, kRawVerify = 2;

nlohmann::json bench_board() {
    simclient::BoardBuilder b("hwrsa-bench");
    b.client("client16", velka_test::uuid_hex(client16_uuid));
    velka_test::add_vaultcore(b);
    return b.build();
}

// One RSA operation three ways: by BoringSSL here, as a raw request, as a hwrsa request.
struct Operation {
    const velka_test::RsaKey *key = nullptr;
    bool encrypt = true;
    Bytes pt, hash, sig;
    Bytes msg;             // the hwrsa request
    uint32_t cmd = 0;      // of the reply
    size_t reply_len = 0;  // of the reply
    bssl::UniquePtr<EVP_PKEY_CTX> ctx;

    bool boringssl() const {
        if (!encrypt) {
            return RSA_verify(NID_sha256, hash.data(), hash.size(), sig.data(), sig.size(),
                              key->rsa.get()) == 1;
        }
        uint8_t ct[512];
        size_t len = sizeof(ct);
        return EVP_PKEY_encrypt(ctx.get(), ct, &len, pt.data(), pt.size()) == 1 && len == key->k();
    }
    // The raw request: the hwrsa request's size, its first two words what the server does and
    // how long its reply is.
    Bytes raw(uint32_t what) const {
        Bytes r = msg;
        uint32_t len = (uint32_t)reply_len;
        memcpy(r.data(), &what, 4);
        memcpy(r.data() + 4, &len, 4);
        return r;
    }
    bool check_reply(const uint8_t *reply, int n) const {
        hwrsa_client::Reply r;
        return n == (int)reply_len && hwrsa_client::parse_reply(Bytes(reply, reply + n), &r) &&
               r.cmd == cmd && r.status == 0;
    }
};

Operation make_operation(const velka_test::RsaKey &key, bool encrypt) {
    Operation op;
    op.key = &key;
    op.encrypt = encrypt;
    op.pt.assign(kPlaintextLen, 0x33);
    op.hash = velka_test::sha256(Bytes(100, 0x44));
    op.sig = velka_test::ref_sign(key, op.hash);
    op.ctx = velka_test::oaep_ctx(key, true);
    if (encrypt) {
        op.msg = hwrsa_client::encrypt_request(key.e, key.n, op.pt).build();
        op.cmd = HWRSA_CMD_ENCRYPT | 1u;
        op.reply_len = sizeof(hwrsa_reply_header) + key.k();
    } else {
        op.msg = hwrsa_client::verify_request(key.e, key.n, op.hash, op.sig).build();
        op.cmd = HWRSA_CMD_VERIFY | 1u;
        op.reply_len = sizeof(hwrsa_reply_header);
    }
    return op;
}

// The raw server: each request names the operation to do first (none, or one of the two
// by BoringSSL) and the length of the reply.
void raw_serve(int fd, const Operation *enc, const Operation *ver) {
    uint8_t buf[HWRSA_MAX_MSG_SIZE];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        uint32_t what = 0, len = 0;
        if (n < 8) {
            return;
        }
        memcpy(&what, buf, 4);
        memcpy(&len, buf + 4, 4);
        bool ok = what == kRawEcho || (what == kRawEncrypt && enc->boringssl()) ||
                  (what == kRawVerify && ver->boringssl());
        memset(buf, ok ? 0 : 0xff, len);
        if (send(fd, buf, len, 0) != (ssize_t)len) {
            return;
        }
    }
}

bool raw_round_trip(int fd, const Bytes &msg, size_t reply_len) {
    uint8_t reply[HWRSA_MAX_MSG_SIZE];
    return send(fd, msg.data(), msg.size(), 0) == (ssize_t)msg.size() &&
           recv(fd, reply, sizeof(reply), 0) == (ssize_t)reply_len && reply[0] == 0;
}

bool ours(handle_t chan, const Operation &op) {
    uint8_t reply[HWRSA_MAX_MSG_SIZE];
    int n = bench::velka_call(chan, op.msg.data(), op.msg.size(), nullptr, 0, reply, sizeof(reply));
    return op.check_reply(reply, n);
}

// Before timing: the device's ciphertext opens with BoringSSL, the good signature verifies.
bool device_answers_right(handle_t chan, const Operation &enc, const Operation &ver) {
    uint8_t reply[HWRSA_MAX_MSG_SIZE];
    int n =
        bench::velka_call(chan, enc.msg.data(), enc.msg.size(), nullptr, 0, reply, sizeof(reply));
    if (!enc.check_reply(reply, n)) {
        return false;
    }
    Bytes ct(reply + sizeof(hwrsa_reply_header), reply + n);
    return velka_test::ref_oaep_decrypt(*enc.key, ct) == enc.pt && ours(chan, ver);
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    bench::use_binaries_beside(argv[0]);
    const velka_test::RsaKey &key = velka_test::rsa_key(2048, 65537);
    Operation enc = make_operation(key, true), ver = make_operation(key, false);
    // The floor's server, forked before the device's threads exist.
    bench::RawServer raw;
    if (!raw.start([&](int fd) { raw_serve(fd, &enc, &ver); })) {
        std::fprintf(stderr, "hwrsa_oaep_bench: no raw server\n");
        return 1;
    }
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("client16");
    handle_t chan = client->connect(HWRSA_PORT);
    if (chan < 0 || !device_answers_right(chan, enc, ver)) {
        std::fprintf(stderr, "hwrsa_oaep_bench: the device did not answer correctly\n");
        return 1;
    }

    Bytes enc_echo = enc.raw(kRawEcho), enc_served = enc.raw(kRawEncrypt);
    Bytes ver_echo = ver.raw(kRawEcho), ver_served = ver.raw(kRawVerify);
    int fd = raw.fd();
    bench::Paired b(opt);
    int ours_enc = b.add("hwrsa encrypt", [&] { return ours(chan, enc); });
    int floor_enc = b.add("floor encrypt", [&] {
        return enc.boringssl() && raw_round_trip(fd, enc_echo, enc.reply_len);
    });
    int served_enc =
        b.add("served encrypt", [&] { return raw_round_trip(fd, enc_served, enc.reply_len); });
    int bssl_enc = b.add("BoringSSL encrypt", [&] { return enc.boringssl(); });
    int ours_ver = b.add("hwrsa verify", [&] { return ours(chan, ver); });
    int floor_ver = b.add("floor verify", [&] {
        return ver.boringssl() && raw_round_trip(fd, ver_echo, ver.reply_len);
    });
    int served_ver =
        b.add("served verify", [&] { return raw_round_trip(fd, ver_served, ver.reply_len); });
    int bssl_ver = b.add("BoringSSL verify", [&] { return ver.boringssl(); });
    if (!b.run()) {
        return 1;
    }
    bench::Table t("hwrsa, 2048-bit key, e = 65537 (target: ours/floor at most 1.3)",
                   {"ours µs", "floor µs", "served µs", "BoringSSL µs"},
                   {"ours/floor", "ours/served", "ours/BoringSSL"});
    t.row(b, "OAEP encrypt, 32 bytes", {ours_enc, floor_enc, served_enc, bssl_enc},
          {{ours_enc, floor_enc}, {ours_enc, served_enc}, {ours_enc, bssl_enc}});
    t.row(b, "PKCS #1 v1.5 verify", {ours_ver, floor_ver, served_ver, bssl_ver},
          {{ours_ver, floor_ver}, {ours_ver, served_ver}, {ours_ver, bssl_ver}});
    t.print();
    close_handle(chan);
    return 0;
}
