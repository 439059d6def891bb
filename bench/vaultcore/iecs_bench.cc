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
// the overhead of the services' processes and channels alone. It is printed for
// information.
//
// Every reply is checked: a seal's header and status, and its cryptogram opened with
// BoringSSL (after each batch, untimed: an open costs about as much as the seal); an open's
// header, status and plaintext. All six cases run interleaved on the paired harness
// (bench/common/paired.h). Target: service/floor time at most 1.3 for the seal and the open.
//
//   build-rel/bin/iecs_bench [--check] [--rounds=N] ...   (time a Release build)
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "app/vaultcore/iecs/iecs_msg.h"
#include "bench/common/device_env.h"
#include "bench/common/paired.h"
#include "bench/common/raw_server.h"
#include "bench/common/velka_call.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/iecs_reference.h"
#include "tests/common/vaultcore_board.h"

namespace {

using namespace velka_test;

constexpr size_t kPlainLen = 1024;
constexpr size_t kCryptogramLen = kPlainLen + 172;
constexpr size_t kReplyCap = sizeof(iecs_reply_header) + IECS_MAX_OUTPUT_SIZE;
// client 14 of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kClient14[] = "c2b56fecbd7d4255bebbd35b50455aec";

nlohmann::json bench_board() {
    simclient::BoardBuilder b("iecs-bench");
    b.client("client-14", kClient14);
    add_vaultcore(b);
    return b.build();
}

// A request with key types 0: the device key on both sides.
Bytes iecs_msg(uint32_t cmd, const Bytes &data) {
    iecs_request h = {};
    h.cmd = cmd;
    h.keys.key1_type = IECS_KEY_DEVICE;
    h.keys.key2_type = IECS_KEY_DEVICE;
    h.data_len = (uint32_t)data.size();
    Bytes m(sizeof(h));
    std::memcpy(m.data(), &h, sizeof(h));
    return concat(m, data);
}

// A reply {cmd | 1, OK, out_len} carrying out_len bytes.
bool reply_ok(uint32_t cmd, const uint8_t *reply, int len, size_t out_len) {
    iecs_reply_header h;
    if (len != (int)(sizeof(h) + out_len)) {
        return false;
    }
    std::memcpy(&h, reply, sizeof(h));
    return h.cmd == (cmd | 1u) && h.status == IECS_STATUS_OK && h.out_len == out_len;
}

// --- the floor's round trips -----------------------------------------------------------

// The raw peer: answers each message with as many bytes as its first word says.
void echo_serve(int fd) {
    uint8_t buf[4096];
    uint8_t reply[4096];
    std::memset(reply, 0x5a, sizeof(reply));
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) >= 4;) {
        uint32_t want;
        std::memcpy(&want, buf, 4);
        size_t len = std::min<size_t>(want, sizeof(reply));
        if (send(fd, reply, len, 0) != (ssize_t)len) {
            return;
        }
    }
}

// The messages of one operation with key types 0, as request and reply sizes: the client's
// request and reply, then the anchor-core exchanges: a public key is 12 bytes out and 8 + 64
// back, an exchange with the device key 80 out, one with a supplied key 112 out, and 8 + 32
// back.
struct Trip {
    size_t req, reply;
};
constexpr Trip kSealTrips[] = {{sizeof(iecs_request) + kPlainLen, 16 + kCryptogramLen},
                               {12, 72},
                               {12, 72},
                               {112, 40},
                               {80, 40}};
constexpr Trip kOpenTrips[] = {{sizeof(iecs_request) + kCryptogramLen, 16 + kPlainLen},
                               {12, 72},
                               {80, 40},
                               {80, 40},
                               {12, 72}};

// An operation's round trips on the raw peer, each reply's size checked.
bool round_trips(int fd, const Trip (&trips)[5]) {
    uint8_t msg[4096];
    uint8_t reply[4096];
    std::memset(msg, 0x11, sizeof(msg));
    for (const Trip &t : trips) {
        uint32_t want = (uint32_t)t.reply;
        std::memcpy(msg, &want, 4);
        if (send(fd, msg, t.req, 0) != (ssize_t)t.req ||
            recv(fd, reply, sizeof(reply), 0) != (ssize_t)t.reply) {
            return false;
        }
    }
    return true;
}

// --- the cases --------------------------------------------------------------------------

struct Bench {
    handle_t chan = NO_HANDLE;
    int raw = -1;  // the raw peer
    Bytes device_priv = hex(kDevicePrivateKey);
    Bytes device_pub = p256_public(device_priv);
    Bytes plain = Bytes(kPlainLen);
    Bytes cryptogram;  // sealed device to device, for the opens
    Bytes seal_msg;
    Bytes open_msg;

    Bench() {
        for (size_t i = 0; i < kPlainLen; i++) {
            plain[i] = (uint8_t)(i * 31 + 7);
        }
        seal_msg = iecs_msg(IECS_CMD_ENCRYPT_SIGN, plain);
    }

    // The device's public key: computed each time, or the one kept.
    Bytes public_key(bool kept) const {
        return kept ? device_pub : p256_public(device_priv);
    }

    // A seal by the service, its cryptogram kept for the batch's check.
    bool service_seal(std::vector<Bytes> *sealed) const {
        uint8_t reply[kReplyCap];
        int n = bench::velka_call(chan, seal_msg.data(), seal_msg.size(), nullptr, 0, reply,
                                  sizeof(reply));
        if (!reply_ok(IECS_CMD_ENCRYPT_SIGN, reply, n, kCryptogramLen)) {
            return false;
        }
        sealed->emplace_back(reply + sizeof(iecs_reply_header), reply + n);
        return true;
    }
    bool service_open() const {
        uint8_t reply[kReplyCap];
        int n = bench::velka_call(chan, open_msg.data(), open_msg.size(), nullptr, 0, reply,
                                  sizeof(reply));
        return reply_ok(IECS_CMD_DECRYPT_VERIFY, reply, n, kPlainLen) &&
               std::memcmp(reply + sizeof(iecs_reply_header), plain.data(), kPlainLen) == 0;
    }

    bool floor_seal(bool kept, std::vector<Bytes> *sealed) const {
        Bytes ephemeral_pub;
        Bytes ephemeral = p256_generate(&ephemeral_pub);
        Bytes sender_pub = public_key(kept);
        Bytes recipient_pub = public_key(kept);
        sealed->push_back(ref_iecs_seal_with(device_priv, sender_pub, recipient_pub, ephemeral,
                                             ephemeral_pub, plain));
        return round_trips(raw, kSealTrips);
    }
    bool floor_open(bool kept) const {
        Bytes expected_sender = public_key(kept);
        if (Bytes(cryptogram.begin() + 1, cryptogram.begin() + 65) != expected_sender) {
            return false;
        }
        Bytes recipient_pub = public_key(kept);
        std::optional<Bytes> p = ref_iecs_open(device_priv, cryptogram, &recipient_pub);
        return round_trips(raw, kOpenTrips) && p == plain;
    }

    // The batch's check of a seal case: every cryptogram kept opens to the plaintext.
    bool opens(std::vector<Bytes> *sealed) const {
        bool ok = !sealed->empty();
        for (const Bytes &c : *sealed) {
            ok = ok && ref_iecs_open(device_priv, c, &device_pub) == plain;
        }
        sealed->clear();
        return ok;
    }
};

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    bench::use_binaries_beside(argv[0]);
    bench::RawServer raw;  // forked before the device's threads exist
    if (!raw.start(echo_serve)) {
        std::fprintf(stderr, "iecs_bench: no raw peer\n");
        return 1;
    }
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("client-14");
    Bench s;
    s.raw = raw.fd();
    s.chan = client->connect(IECS_PORT);
    std::vector<Bytes> first;
    if (s.chan < 0 || !s.service_seal(&first)) {
        std::fprintf(stderr, "iecs_bench: the device did not seal\n");
        return 1;
    }
    s.cryptogram = first[0];
    if (!s.opens(&first)) {
        std::fprintf(stderr, "iecs_bench: the device's seal does not open\n");
        return 1;
    }
    s.open_msg = iecs_msg(IECS_CMD_DECRYPT_VERIFY, s.cryptogram);

    std::vector<Bytes> sealed[3];  // per seal case, the cryptograms of its batch
    bench::Paired b(opt);
    int seal = b.add(
        "seal, service", [&] { return s.service_seal(&sealed[0]); },
        [&] { return s.opens(&sealed[0]); });
    int seal_floor = b.add(
        "seal, floor", [&] { return s.floor_seal(false, &sealed[1]); },
        [&] { return s.opens(&sealed[1]); });
    int seal_kept = b.add(
        "seal, floor, kept key", [&] { return s.floor_seal(true, &sealed[2]); },
        [&] { return s.opens(&sealed[2]); });
    int open = b.add("open, service", [&] { return s.service_open(); });
    int open_floor = b.add("open, floor", [&] { return s.floor_open(false); });
    int open_kept = b.add("open, floor, kept key", [&] { return s.floor_open(true); });
    if (!b.run()) {
        return 1;
    }
    bench::Table t("IECS 1 KiB, key types 0", {"service µs", "floor µs", "floor, kept key µs"},
                   {"service/floor (time)", "service/floor, kept key (time)"});
    t.row(b, "seal", {seal, seal_floor, seal_kept}, {{seal, seal_floor}, {seal, seal_kept}});
    t.row(b, "open", {open, open_floor, open_kept}, {{open, open_floor}, {open, open_kept}});
    t.print();
    close_handle(s.chan);
    return 0;
}
