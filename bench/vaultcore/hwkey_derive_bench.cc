// Key derivation (command 2, a 32-byte context) end to end on a booted device, beside its
// floor: raw sockets doing the same hops with forked processes and no platform in between.
//   ours   client -> vaultcore's hwkey port; vaultcore connects to the kernel CDT service
//          through the kernel (the channel's descriptors passed to both ends), asks flag 0,
//          closes, runs the PRF in the engine model, replies.
//   floor  client -> a raw server that asks a raw broker for a connection (a socket pair,
//          one end passed to it and the other to a raw CDT server, as descriptors), sends
//          the flag query on it, reads the answer, closes it, computes the same PRF with
//          BoringSSL (AES-256-CMAC under the deployment's PRF key) and replies.
// Every reply is checked: header, status and the key, which must equal the PRF computed
// with BoringSSL. Both run interleaved on the paired harness (bench/common/paired.h).
// Target: ours/floor time at most 1.1.
//
//   build-rel/bin/hwkey_derive_bench [--check] [--rounds=N] ...
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/cmac.h>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_msg.h"
#include "bench/common/device_env.h"
#include "bench/common/paired.h"
#include "bench/common/raw_server.h"
#include "bench/common/velka_call.h"
#include "lib/flag_query/flag_query.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/vaultcore_board.h"

using Bytes = std::vector<uint8_t>;

namespace {

// client 2 of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kClient2[] = "d3318b1b3955498e94c699755abcffa6";
constexpr size_t kCtxLen = 32;
constexpr size_t kMsgLen = sizeof(hwkey_msg) + kCtxLen;

nlohmann::json bench_board() {
    simclient::BoardBuilder b("hwkey-bench");
    b.identity("kernel-cdt", velka_test::kCdtPeerUuid);
    b.client("client2", kClient2);
    // Flag 0 is 0: the client's identity enters the derivation with all 16 bytes.
    b.program("cdt", "cdt_peer", "kernel-cdt", {{"clients", {"vaultcore"}}, {"flags", {{"0", 0}}}});
    velka_test::add_vaultcore(b);
    return b.build();
}

// The key service's PRF: AES-256-CMAC under the PRF key, one block per counter value, over
// counter || data || 0 || label || output length in bits.
Bytes prf(const Bytes &data, size_t out_len) {
    uint8_t key[32];
    uint32_t words[8];
    deploy_prf_key_words(words);
    std::memcpy(key, words, sizeof(key));
    uint32_t bits = (uint32_t)out_len * 8;
    Bytes out;
    for (uint8_t ctr = 1; out.size() < out_len; ctr++) {
        Bytes msg = {ctr};
        msg.insert(msg.end(), data.begin(), data.end());
        msg.push_back(0);
        msg.insert(msg.end(), deploy_prf_label, deploy_prf_label + DEPLOY_PRF_LABEL_LEN);
        msg.insert(msg.end(), (uint8_t *)&bits, (uint8_t *)&bits + 4);
        uint8_t block[16];
        if (!AES_CMAC(block, key, sizeof(key), msg.data(), msg.size())) {
            std::abort();
        }
        out.insert(out.end(), block, block + 16);
    }
    out.resize(out_len);
    return out;
}

struct Request {
    Bytes msg;
    Bytes key;  // what the reply must carry

    Request() : msg(kMsgLen, 0x42) {
        hwkey_msg h = {HWKEY_CMD_DERIVE_KEY, 7, 0, HWKEY_KDF_VERSION_DEFAULT, 0};
        std::memcpy(msg.data(), &h, sizeof(h));
        Bytes data = simclient::from_hex(kClient2);
        data.insert(data.end(), msg.begin() + sizeof(h), msg.end());
        key = prf(data, kCtxLen);
    }
    // Header echoed with the response bit, status OK, KDF version 1, then the key.
    bool check(const uint8_t *reply, int len) const {
        hwkey_msg h;
        if (len != (int)kMsgLen) {
            return false;
        }
        std::memcpy(&h, reply, sizeof(h));
        return h.cmd == (HWKEY_CMD_DERIVE_KEY | HWKEY_RESP_BIT) && h.op_id == 7 &&
               h.status == HWKEY_STATUS_OK && h.kdf_version == HWKEY_KDF_VERSION_1 &&
               std::memcmp(reply + sizeof(h), key.data(), kCtxLen) == 0;
    }
};

// --- the floor ---------------------------------------------------------------------------

int send_fd(int sock, const char *data, int fd) {
    return (int)bench::send_fds(sock, data, std::strlen(data), &fd, 1);
}

// The descriptor a datagram carried, or -1 (also at the end of the stream).
int recv_fd(int sock) {
    uint8_t data[64];
    int fds[bench::kMaxFds];
    int nfds = 0;
    ssize_t n = bench::recv_fds(sock, data, sizeof(data), fds, &nfds);
    for (int i = 1; i < nfds; i++) {
        close(fds[i]);
    }
    return n > 0 && nfds >= 1 ? fds[0] : -1;
}

// The CDT server: takes each connection from the broker, answers one flag query with 0.
void cdt_serve(int port) {
    for (int chan; (chan = recv_fd(port)) >= 0; close(chan)) {
        flag_query_request q;
        if (recv(chan, &q, sizeof(q), 0) != (ssize_t)sizeof(q)) {
            continue;
        }
        uint8_t reply[FLAG_QUERY_REPLY_MAX_LEN] = {};
        flag_query_reply_header h = {q.cmd | 1, 0};
        flag_query_reply_body body = {q.flag, 0, 0};
        std::memcpy(reply, &h, sizeof(h));
        std::memcpy(reply + sizeof(h), &body, sizeof(body));
        send(chan, reply, sizeof(reply), 0);
    }
}

// The broker: a socket pair per connect request, one end to the CDT server's port, the
// other back to the asker.
void broker_serve(int ctl, int cdt_port) {
    uint8_t req[64];
    while (recv(ctl, req, sizeof(req), 0) > 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            return;
        }
        bool ok = send_fd(cdt_port, "accept", sv[1]) > 0 && send_fd(ctl, "ok", sv[0]) > 0;
        close(sv[0]);
        close(sv[1]);
        if (!ok) {
            return;
        }
    }
}

// The key server: the hops of a derivation and the PRF.
void derive_serve(int client, int broker) {
    Bytes identity = simclient::from_hex(kClient2);
    uint8_t msg[HWKEY_MAX_MSG_SIZE];
    for (ssize_t n; (n = recv(client, msg, sizeof(msg), 0)) >= (ssize_t)sizeof(hwkey_msg);) {
        int chan = send(broker, "connect", 7, 0) == 7 ? recv_fd(broker) : -1;
        flag_query_request q = {FLAG_QUERY_GET_FLAG, 0, 0};
        uint8_t answer[FLAG_QUERY_REPLY_MAX_LEN];
        bool ok = chan >= 0 && send(chan, &q, sizeof(q), 0) == (ssize_t)sizeof(q) &&
                  recv(chan, answer, sizeof(answer), 0) == (ssize_t)sizeof(answer);
        close(chan);
        if (!ok) {
            return;
        }
        hwkey_msg h;
        std::memcpy(&h, msg, sizeof(h));
        Bytes data = identity;
        data.insert(data.end(), msg + sizeof(h), msg + n);
        Bytes key = prf(data, (size_t)n - sizeof(h));
        h = {h.cmd | HWKEY_RESP_BIT, h.op_id, HWKEY_STATUS_OK, HWKEY_KDF_VERSION_1, 0};
        std::memcpy(msg, &h, sizeof(h));
        std::memcpy(msg + sizeof(h), key.data(), key.size());
        if (send(client, msg, (size_t)n, 0) != n) {
            return;
        }
    }
}

bool floor_op(int sock, const Request &r) {
    uint8_t reply[HWKEY_MAX_MSG_SIZE];
    if (send(sock, r.msg.data(), r.msg.size(), 0) != (ssize_t)r.msg.size()) {
        return false;
    }
    return r.check(reply, (int)recv(sock, reply, sizeof(reply), 0));
}

bool ours_op(handle_t chan, const Request &r) {
    uint8_t reply[HWKEY_MAX_MSG_SIZE];
    int n = bench::velka_call(chan, r.msg.data(), r.msg.size(), nullptr, 0, reply, sizeof(reply));
    return r.check(reply, n);
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    bench::use_binaries_beside(argv[0]);
    // The floor's processes, forked before the device's threads exist.
    bench::RawServer cdt, broker, server;
    if (!cdt.start(cdt_serve) || !broker.start([&cdt](int ctl) { broker_serve(ctl, cdt.fd()); }) ||
        !server.start([&broker](int fd) { derive_serve(fd, broker.fd()); })) {
        std::fprintf(stderr, "hwkey_derive_bench: no floor servers\n");
        return 1;
    }
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("client2");
    handle_t chan = client->connect(HWKEY_PORT);
    if (chan < 0) {
        std::fprintf(stderr, "hwkey_derive_bench: connect failed (%d)\n", chan);
        return 1;
    }
    Request req;
    bench::Paired b(opt);
    int ours = b.add("hwkey derive", [&] { return ours_op(chan, req); });
    int floor = b.add("raw chain", [&] { return floor_op(server.fd(), req); });
    if (!b.run()) {
        return 1;
    }
    bench::Table t("hwkey derive, command 2, 32-byte context", {"ours µs", "floor µs"},
                   {"ours/floor (time)"});
    t.row(b, "back to back", {ours, floor}, {{ours, floor}});
    t.print();
    close_handle(chan);
    return 0;
}
