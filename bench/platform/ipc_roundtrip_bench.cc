// A 64-byte request and its 64-byte reply between this process and the echo program of a
// booted device, through the host platform's channels, beside the same ping-pong over a
// raw SOCK_SEQPACKET socket pair with a forked echo child (the floor: one send and one
// receive each way). Both run interleaved on the paired harness (bench/common/paired.h);
// every reply must be the request's bytes. Target: velka / raw at most 1.1.
//
//   build/bin/ipc_roundtrip_bench [--check] [--rounds=N] ...
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velka/ipc.h>

#include "bench/common/paired.h"
#include "bench/common/raw_server.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"

namespace {

constexpr size_t kSize = 64;

// The request of round trip n: distinct bytes, so that a stale reply fails the check.
void fill(uint8_t *msg, uint32_t n) {
    std::memset(msg, 0, kSize);
    msg[0] = 'E';  // the echo program's echo command
    std::memcpy(msg + 1, &n, sizeof(n));
}

// The raw echo child: every datagram back as it came.
void raw_echo(int fd) {
    uint8_t buf[kSize];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || send(fd, buf, static_cast<size_t>(n), 0) != n) {
            return;
        }
    }
}

bool raw_round_trip(int fd, uint32_t n) {
    uint8_t msg[kSize];
    uint8_t reply[kSize];
    fill(msg, n);
    return send(fd, msg, kSize, 0) == (ssize_t)kSize &&
           recv(fd, reply, kSize, 0) == (ssize_t)kSize && std::memcmp(msg, reply, kSize) == 0;
}

// The same round trip on a channel to the echo program, through the kernel calls alone.
bool velka_round_trip(handle_t chan, uint32_t n) {
    uint8_t msg[kSize];
    uint8_t reply[kSize];
    fill(msg, n);
    iov_entry out_iov{msg, kSize};
    msg_desc out{1, &out_iov, 0, nullptr};
    if (send_msg(chan, &out) != (int)kSize) {
        return false;
    }
    wait_event ev{};
    pending_msg_info info{};
    if (wait_handle(chan, &ev, WAIT_FOREVER) != 0 || get_msg(chan, &info) != 0) {
        return false;
    }
    iov_entry in_iov{reply, kSize};
    msg_desc in{1, &in_iov, 0, nullptr};
    int got = read_msg(chan, info.msg_id, 0, &in);
    retire_msg(chan, info.msg_id);
    return got == (int)kSize && info.len == kSize && std::memcmp(msg, reply, kSize) == 0;
}

nlohmann::json echo_board() {
    simclient::BoardBuilder board("bench");
    board.identity("echo", "e0000000000000000000000000000001");
    board.client("bench", "b0000000000000000000000000000001");
    board.program("echo", "echo", "echo", {{"port", "com.corvale.velka.echo"}});
    return board.build();
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    // Run from the build tree without ctest: find velka-sim and the boards there.
    setenv("VELKA_BIN_DIR", VELKA_BIN_DIR_DEFAULT, 0);
    setenv("VELKA_SOURCE_DIR", VELKA_SOURCE_DIR_DEFAULT, 0);
    bench::RawServer raw;
    if (!raw.start(raw_echo)) {
        std::fprintf(stderr, "ipc_roundtrip_bench: no socket pair\n");
        return 1;
    }
    simclient::TestDevice dev(echo_board());
    auto client = dev.join("bench");
    handle_t chan = client->connect("com.corvale.velka.echo");
    if (chan < 0) {
        std::fprintf(stderr, "ipc_roundtrip_bench: connect failed (%d)\n", chan);
        return 1;
    }
    uint32_t n = 0;
    bench::Paired b(opt);
    int velka = b.add("velka channel", [&] { return velka_round_trip(chan, n++); });
    int floor = b.add("raw socket pair", [&] { return raw_round_trip(raw.fd(), n++); });
    if (!b.run()) {
        return 1;
    }
    bench::Table t("64-byte round trip", {"velka µs", "raw µs"}, {"velka/raw time"});
    t.row(b, "echo, back to back", {velka, floor}, {{velka, floor}});
    t.print();
    close_handle(chan);
    return 0;
}
