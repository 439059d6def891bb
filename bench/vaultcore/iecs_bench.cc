// A 1 KiB seal and open with the device key on both sides (key types 0), end to end on a
// booted device (vaultcore and the anchor-core peer, which computes every public key and
// key exchange), each beside its floor: the same work in this process with BoringSSL (for
// a seal an ephemeral key, the two public keys, the two ECDHs, the HMACs, the two
// HKDF-Expands and GCM; for an open the mirror) plus the raw socket-pair round trips the
// request needs, of the same sizes, with a forked child: one for the client's request and
// one per anchor-core exchange.
//
// The anchor core keeps the device's public key, so the service's public-key requests cost
// it no scalar multiplication; a second floor ("floor, kept key") does the same and shows
// the overhead of the services' processes and channels alone.
//
// Each round times a batch of every case, in random order; every reply is checked after
// its batch (a seal opened with BoringSSL, an open compared with the plaintext). Prints
// ops/s and, per operation, the median of the per-round ratios to the floor with p10-p90.
//
//   build/bin/iecs_bench [ROUNDS]      (time a Release build; target: both ratios <= 1.3)
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/vaultcore/iecs/iecs_msg.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/board_identities.h"
#include "tests/common/iecs_reference.h"
#include "tests/common/vaultcore_board.h"

using nlohmann::json;

namespace {

using namespace velka_test;

constexpr size_t kPlainLen = 1024;
constexpr size_t kCryptogramLen = kPlainLen + 172;
constexpr int kBatch = 20;
// client 14 of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kClient14[] = "c2b56fecbd7d4255bebbd35b50455aec";

json bench_board() {
    simclient::BoardBuilder b("iecs-bench");
    b.client("client-14", kClient14);
    add_vaultcore(b);
    return b.build();
}

Bytes iecs_msg(uint32_t cmd, const Bytes &data) {
    Bytes m = u32s({cmd, 0});
    m.resize(152, 0);  // key types 0: the device key on both sides
    return concat(concat(m, u32s({(uint32_t)data.size(), 0})), data);
}

// A forked child that answers each message on a socket pair with as many bytes as the
// message's first word says.
class RawPeer {
public:
    RawPeer() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_) != 0) {
            perror("socketpair");
            exit(1);
        }
        child_ = fork();
        if (child_ == 0) {
            close(sv_[0]);
            std::vector<uint8_t> buf(4096);
            std::vector<uint8_t> reply(4096, 0x5a);
            for (;;) {
                ssize_t n = recv(sv_[1], buf.data(), buf.size(), 0);
                if (n < 4) {
                    _exit(0);
                }
                size_t want = std::min<size_t>(word_at(buf, 0), reply.size());
                if (send(sv_[1], reply.data(), want, 0) != (ssize_t)want) {
                    _exit(0);
                }
            }
        }
        close(sv_[1]);
    }
    ~RawPeer() {
        close(sv_[0]);
        waitpid(child_, nullptr, 0);
    }
    // One round trip: a request of req_len bytes, a reply of reply_len; false on failure.
    bool round_trip(size_t req_len, size_t reply_len) {
        Bytes msg(req_len, 0x11);
        uint32_t want = (uint32_t)reply_len;
        memcpy(msg.data(), &want, 4);
        Bytes reply(reply_len + 1);
        return send(sv_[0], msg.data(), msg.size(), 0) == (ssize_t)msg.size() &&
               recv(sv_[0], reply.data(), reply.size(), 0) == (ssize_t)reply_len;
    }

private:
    int sv_[2] = {-1, -1};
    pid_t child_ = -1;
};

// The anchor-core exchanges of one operation with key types 0, as request and reply sizes:
// a public key is 12 bytes out and 8 + 64 back, an exchange with the device key 80 out, one
// with a supplied key 112 out, and 8 + 32 back.
struct Trip {
    size_t req, reply;
};
const Trip kSealTrips[] = {
    {160 + kPlainLen, 16 + kCryptogramLen}, {12, 72}, {12, 72}, {112, 40}, {80, 40}};
const Trip kOpenTrips[] = {
    {160 + kCryptogramLen, 16 + kPlainLen}, {12, 72}, {80, 40}, {80, 40}, {12, 72}};

struct Bench {
    std::unique_ptr<simclient::TestDevice> dev;
    std::unique_ptr<simclient::Client> client;
    handle_t ch = NO_HANDLE;
    RawPeer *raw = nullptr;
    Bytes device_priv = hex(kDevicePrivateKey);
    Bytes plain = Bytes(kPlainLen);
    Bytes cryptogram;  // sealed device to device, for the opens
    Bytes seal_msg;
    Bytes open_msg;

    Bytes service(const Bytes &msg) const {
        simclient::Message m;
        if (simclient::send(ch, msg) < 0 || simclient::receive(ch, &m) != 0) {
            return {};
        }
        return m.data;
    }
    bool trips(const Trip *t, size_t n) const {
        bool ok = true;
        for (size_t i = 0; i < n; i++) {
            ok = raw->round_trip(t[i].req, t[i].reply) && ok;
        }
        return ok;
    }
    Bytes device_pub = p256_public(device_priv);

    // The device's public key: computed each time, or the one kept.
    Bytes public_key(bool kept) const {
        return kept ? device_pub : p256_public(device_priv);
    }
    Bytes floor_seal(bool kept) const {
        Bytes ephemeral_pub;
        Bytes ephemeral = p256_generate(&ephemeral_pub);
        Bytes sender_pub = public_key(kept);
        Bytes recipient_pub = public_key(kept);
        Bytes c = ref_iecs_seal_with(device_priv, sender_pub, recipient_pub, ephemeral,
                                     ephemeral_pub, plain);
        return trips(kSealTrips, 5) ? c : Bytes();
    }
    Bytes floor_open(bool kept) const {
        Bytes expected_sender = public_key(kept);
        if (Bytes(cryptogram.begin() + 1, cryptogram.begin() + 65) != expected_sender) {
            return {};
        }
        Bytes recipient_pub = public_key(kept);
        std::optional<Bytes> p = ref_iecs_open(device_priv, cryptogram, &recipient_pub);
        return trips(kOpenTrips, 5) && p ? *p : Bytes();
    }
};

bool seal_reply_ok(const Bench &b, const Bytes &reply) {
    return reply.size() == 16 + kCryptogramLen && word_at(reply, 4) == 0 &&
           ref_iecs_open(b.device_priv, Bytes(reply.begin() + 16, reply.end())) == b.plain;
}

bool open_reply_ok(const Bench &b, const Bytes &reply) {
    return reply.size() == 16 + kPlainLen && word_at(reply, 4) == 0 &&
           Bytes(reply.begin() + 16, reply.end()) == b.plain;
}

enum Case {
    kSealService,
    kSealFloor,
    kSealFloorKept,
    kOpenService,
    kOpenFloor,
    kOpenFloorKept,
    kCases
};
const char *const kCaseNames[] = {"seal, service", "seal, floor", "seal, floor, kept key",
                                  "open, service", "open, floor", "open, floor, kept key"};

// Times one batch of a case: seconds, or a negative value when a reply was wrong.
double run_batch(const Bench &b, Case c) {
    std::vector<Bytes> out(kBatch);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
        switch (c) {
            case kSealService:
                out[i] = b.service(b.seal_msg);
                break;
            case kSealFloor:
            case kSealFloorKept:
                out[i] = b.floor_seal(c == kSealFloorKept);
                break;
            case kOpenService:
                out[i] = b.service(b.open_msg);
                break;
            default:
                out[i] = b.floor_open(c == kOpenFloorKept);
                break;
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    for (const Bytes &r : out) {
        bool ok = c == kSealService   ? seal_reply_ok(b, r)
                  : c == kOpenService ? open_reply_ok(b, r)
                  : c == kSealFloor || c == kSealFloorKept
                      ? ref_iecs_open(b.device_priv, r) == b.plain
                      : r == b.plain;
        if (!ok) {
            return -1;
        }
    }
    return took.count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 40;
    if (!getenv("VELKA_BIN_DIR")) {
        std::string self = argv[0];
        setenv("VELKA_BIN_DIR", self.substr(0, self.find_last_of('/')).c_str(), 1);
    }
    if (!getenv("VELKA_SOURCE_DIR")) {
        setenv("VELKA_SOURCE_DIR", ".", 1);
    }
    RawPeer raw;  // forked before any thread exists
    Bench b;
    b.raw = &raw;
    for (size_t i = 0; i < kPlainLen; i++) {
        b.plain[i] = (uint8_t)(i * 31 + 7);
    }
    b.dev = std::make_unique<simclient::TestDevice>(bench_board());
    b.client = b.dev->join("client-14");
    b.ch = b.client->connect(IECS_PORT);
    b.seal_msg = iecs_msg(IECS_CMD_ENCRYPT_SIGN, b.plain);
    Bytes first = b.service(b.seal_msg);
    if (!seal_reply_ok(b, first)) {
        std::cerr << "iecs_bench: the device did not seal correctly\n";
        return 1;
    }
    b.cryptogram.assign(first.begin() + 16, first.end());
    b.open_msg = iecs_msg(IECS_CMD_DECRYPT_VERIFY, b.cryptogram);

    std::vector<double> times[kCases];
    std::vector<double> ratios[4];  // seal and open, to each floor
    std::mt19937 rng(12345);
    Case order[kCases] = {kSealService, kSealFloor, kSealFloorKept,
                          kOpenService, kOpenFloor, kOpenFloorKept};
    for (int r = -1; r < rounds; r++) {  // round -1 warms up
        std::shuffle(order, order + kCases, rng);
        double t[kCases] = {};
        for (Case c : order) {
            t[c] = run_batch(b, c);
            if (t[c] < 0) {
                std::cerr << "iecs_bench: a wrong reply in " << kCaseNames[c] << "\n";
                return 1;
            }
        }
        if (r < 0) {
            continue;
        }
        for (int c = 0; c < kCases; c++) {
            times[c].push_back(t[c]);
        }
        ratios[0].push_back(t[kSealService] / t[kSealFloor]);
        ratios[1].push_back(t[kOpenService] / t[kOpenFloor]);
        ratios[2].push_back(t[kSealService] / t[kSealFloorKept]);
        ratios[3].push_back(t[kOpenService] / t[kOpenFloorKept]);
    }
    for (int c = 0; c < kCases; c++) {
        printf("%-22s %8.0f ops/s (median of %d rounds of %d)\n", kCaseNames[c],
               kBatch / percentile(times[c], 0.5), rounds, kBatch);
    }
    const char *const ratio_names[] = {"seal / floor", "open / floor", "seal / floor, kept key",
                                       "open / floor, kept key"};
    for (int i = 0; i < 4; i++) {
        printf("%-24s %.3f (p10 %.3f, p90 %.3f)%s\n", ratio_names[i], percentile(ratios[i], 0.5),
               percentile(ratios[i], 0.1), percentile(ratios[i], 0.9),
               i < 2 ? "  target <= 1.3" : "");
    }
    close_handle(b.ch);
    b.client.reset();
    b.dev.reset();
    return 0;
}
