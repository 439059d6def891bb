// RSA on a booted device beside its floor: one hwrsa OAEP-SHA-256 encryption of 32 bytes
// and one PKCS #1 v1.5 SHA-256 verification, each on an open channel, against the same
// work done by BoringSSL in this process plus one raw socket-pair round trip of the same
// request and reply sizes (to a forked echo child), and against BoringSSL alone.
//
// Each round times a batch of every case, in a random order of its own; a case's ratio is
// taken within each round (hwrsa over its floor, hwrsa over BoringSSL), and the program
// prints the median ratio with its 10th and 90th percentiles, and each case's operations
// per second. Target: hwrsa encrypt and verify each at most 1.3 times its floor. The ratio
// to BoringSSL alone is for information: one round trip between two processes costs more
// than the whole BoringSSL operation, so it measures the machine's wake-up latency.
//
//   build/bin/hwrsa_oaep_bench [ROUNDS]     (time a Release build)
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "sim/client/test_device.h"
#include "tests/common/board_identities.h"
#include "tests/common/bytes.h"
#include "tests/common/rsa_reference.h"
#include "tests/common/vaultcore_board.h"
#include "tools/hwrsa_client/hwrsa_request.h"

using nlohmann::json;
using velka_test::Bytes;

namespace {

constexpr size_t kPlaintextLen = 32;
constexpr int kBatch = 16;
constexpr int kDefaultRounds = 300;

json bench_board() {
    simclient::BoardBuilder b("hwrsa-bench");
    b.client("client16", velka_test::uuid_hex(client16_uuid));
    velka_test::add_vaultcore(b);
    return b.build();
}

// A forked child that answers every message on a socket pair with as many bytes as the
// message's first word asks for.
class RawEcho {
public:
    RawEcho() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_) != 0) {
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(sv_[0]);
            uint8_t buf[4096];
            for (;;) {
                ssize_t n = recv(sv_[1], buf, sizeof(buf), 0);
                uint32_t reply_len = 0;
                if (n < 4) {
                    _exit(0);
                }
                memcpy(&reply_len, buf, 4);
                if (send(sv_[1], buf, reply_len, 0) != (ssize_t)reply_len) {
                    _exit(0);
                }
            }
        }
        close(sv_[1]);
    }
    ~RawEcho() {
        close(sv_[0]);
        if (child_ > 0) {
            waitpid(child_, nullptr, 0);
        }
    }
    bool ok() const {
        return child_ > 0;
    }
    // One round trip of msg (its first word the reply's length); whether the reply came whole.
    bool round_trip(const Bytes &msg, uint32_t reply_len) {
        uint8_t reply[4096];
        return send(sv_[0], msg.data(), msg.size(), 0) == (ssize_t)msg.size() &&
               recv(sv_[0], reply, sizeof(reply), 0) == (ssize_t)reply_len;
    }

private:
    int sv_[2] = {-1, -1};
    pid_t child_ = -1;
};

Bytes sized_like(size_t len, uint32_t reply_len) {
    Bytes b(len, 0x5a);
    memcpy(b.data(), &reply_len, 4);
    return b;
}

struct Case {
    const char *name;
    std::function<bool()> op;  // one operation; false when its result is wrong
    std::vector<double> ns;    // per operation, one entry per round
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

void print_ratio(const char *what, const Case &a, const Case &b, const char *target) {
    std::vector<double> r;
    for (size_t i = 0; i < a.ns.size(); i++) {
        r.push_back(a.ns[i] / b.ns[i]);
    }
    printf("%-34s median %.3f (p10 %.3f, p90 %.3f)%s\n", what, percentile(r, 0.5),
           percentile(r, 0.1), percentile(r, 0.9), target);
}

}  // namespace

int main(int argc, char **argv) {
    std::string self = argv[0];
    setenv("VELKA_BIN_DIR", self.substr(0, self.find_last_of('/')).c_str(), 0);
    setenv("VELKA_SOURCE_DIR", ".", 0);
    int rounds = argc > 1 ? atoi(argv[1]) : kDefaultRounds;

    RawEcho raw;  // forked before the device's threads exist
    const velka_test::RsaKey &key = velka_test::rsa_key(2048, 65537);
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("client16");
    handle_t ch = client->connect(HWRSA_PORT);
    if (!raw.ok() || ch < 0) {
        fprintf(stderr, "hwrsa_oaep_bench: no device or no echo child\n");
        return 1;
    }

    Bytes pt(kPlaintextLen, 0x33);
    Bytes hash = velka_test::sha256(Bytes(100, 0x44));
    Bytes sig = velka_test::ref_sign(key, hash);
    Bytes enc_msg = hwrsa_client::encrypt_request(key.e, key.n, pt).build();
    Bytes ver_msg = hwrsa_client::verify_request(key.e, key.n, hash, sig).build();
    const uint32_t enc_reply_len = 8 + (uint32_t)key.k(), ver_reply_len = 8;
    Bytes enc_raw = sized_like(enc_msg.size(), enc_reply_len);
    Bytes ver_raw = sized_like(ver_msg.size(), ver_reply_len);
    auto ctx = velka_test::oaep_ctx(key, true);
    Bytes ct(key.k());

    // The device's reply to msg: its status, and the ciphertext of an encryption.
    auto hwrsa = [&](const Bytes &msg, uint32_t want_len, hwrsa_client::Reply *reply) {
        simclient::Message m;
        return simclient::send(ch, msg) >= 0 && simclient::receive(ch, &m) == 0 &&
               m.data.size() == want_len && hwrsa_client::parse_reply(m.data, reply) &&
               reply->status == 0;
    };
    auto boringssl_encrypt = [&] {
        size_t len = ct.size();
        return EVP_PKEY_encrypt(ctx.get(), ct.data(), &len, pt.data(), pt.size()) == 1 &&
               len == key.k();
    };
    auto boringssl_verify = [&] {
        return RSA_verify(NID_sha256, hash.data(), hash.size(), sig.data(), sig.size(),
                          key.rsa.get()) == 1;
    };

    // Before timing: the device's ciphertext opens with BoringSSL and the good signature
    // verifies.
    hwrsa_client::Reply reply;
    if (!hwrsa(enc_msg, enc_reply_len, &reply) ||
        velka_test::ref_oaep_decrypt(key, reply.ciphertext) != pt ||
        !hwrsa(ver_msg, ver_reply_len, &reply)) {
        fprintf(stderr, "hwrsa_oaep_bench: the device did not answer correctly\n");
        return 1;
    }

    std::vector<Case> cases = {
        {"hwrsa encrypt", [&] { return hwrsa(enc_msg, enc_reply_len, &reply); }, {}},
        {"floor encrypt",
         [&] { return boringssl_encrypt() && raw.round_trip(enc_raw, enc_reply_len); },
         {}},
        {"BoringSSL encrypt", boringssl_encrypt, {}},
        {"hwrsa verify", [&] { return hwrsa(ver_msg, ver_reply_len, &reply); }, {}},
        {"floor verify",
         [&] { return boringssl_verify() && raw.round_trip(ver_raw, ver_reply_len); },
         {}},
        {"BoringSSL verify", boringssl_verify, {}},
    };
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < rounds; round++) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < kBatch; n++) {
                if (!cases[i].op()) {
                    fprintf(stderr, "hwrsa_oaep_bench: %s gave a wrong result\n", cases[i].name);
                    return 1;
                }
            }
            std::chrono::duration<double, std::nano> took =
                std::chrono::steady_clock::now() - start;
            cases[i].ns.push_back(took.count() / kBatch);
        }
    }
    close_handle(ch);

    printf("%d rounds of %d operations per case, 2048-bit key, e = 65537\n", rounds, kBatch);
    for (const Case &c : cases) {
        printf("%-20s %9.0f ops/s (median %.1f us)\n", c.name, 1e9 / percentile(c.ns, 0.5),
               percentile(c.ns, 0.5) / 1e3);
    }
    printf("raw round trip in the floors: %.1f us (encrypt sizes), %.1f us (verify sizes)\n",
           (percentile(cases[1].ns, 0.5) - percentile(cases[2].ns, 0.5)) / 1e3,
           (percentile(cases[4].ns, 0.5) - percentile(cases[5].ns, 0.5)) / 1e3);
    print_ratio("hwrsa encrypt / floor:", cases[0], cases[1], "  target <= 1.3");
    print_ratio("hwrsa verify / floor:", cases[3], cases[4], "  target <= 1.3");
    print_ratio("hwrsa encrypt / BoringSSL alone:", cases[0], cases[2], "  (information)");
    print_ratio("hwrsa verify / BoringSSL alone:", cases[3], cases[5], "  (information)");
    return 0;
}
