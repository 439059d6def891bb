// A 64-byte request and its 64-byte reply between this process and the echo program of a
// booted device, through the host platform's channels, beside the same ping-pong over a
// raw Unix socket pair with a forked echo child. Prints the ratio of the two.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include <velka/ipc.h>

#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"

namespace {

constexpr size_t kSize = 64;
double g_raw_ns = 0;
double g_velka_ns = 0;

double ns_per_iteration(const benchmark::State &state, double seconds) {
    return state.iterations() > 0 ? seconds * 1e9 / static_cast<double>(state.iterations()) : 0;
}

void BM_RawSocketPair(benchmark::State &state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        char buf[kSize];
        for (;;) {
            ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
            if (n <= 0 || send(sv[1], buf, static_cast<size_t>(n), 0) != n) {
                _exit(0);
            }
        }
    }
    close(sv[1]);
    char msg[kSize] = {'E'};
    char reply[kSize];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(sv[0], msg, sizeof(msg), 0);
        benchmark::DoNotOptimize(recv(sv[0], reply, sizeof(reply), 0));
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_raw_ns = ns_per_iteration(state, took.count());
    close(sv[0]);
    waitpid(child, nullptr, 0);
}

void BM_VelkaChannel(benchmark::State &state) {
    simclient::BoardBuilder board("bench");
    board.identity("echo", "e0000000000000000000000000000001");
    board.client("bench", "b0000000000000000000000000000001");
    board.program("echo", "echo", "echo", {{"port", "com.corvale.velka.echo"}});
    simclient::TestDevice dev(board.build());
    auto client = dev.join("bench");
    handle_t chan = client->connect("com.corvale.velka.echo");
    if (chan < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    uint8_t msg[kSize] = {'E'};
    uint8_t reply[kSize];
    iov_entry out_iov{msg, sizeof(msg)};
    msg_desc out{1, &out_iov, 0, nullptr};
    iov_entry in_iov{reply, sizeof(reply)};
    msg_desc in{1, &in_iov, 0, nullptr};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send_msg(chan, &out);
        wait_event ev{};
        wait_handle(chan, &ev, WAIT_FOREVER);
        pending_msg_info info{};
        get_msg(chan, &info);
        benchmark::DoNotOptimize(read_msg(chan, info.msg_id, 0, &in));
        retire_msg(chan, info.msg_id);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_velka_ns = ns_per_iteration(state, took.count());
    close_handle(chan);
}

BENCHMARK(BM_RawSocketPair)->UseRealTime();
BENCHMARK(BM_VelkaChannel)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // Run from the build tree without ctest: find velka-sim and the boards there.
    setenv("VELKA_BIN_DIR", VELKA_BIN_DIR_DEFAULT, 0);
    setenv("VELKA_SOURCE_DIR", VELKA_SOURCE_DIR_DEFAULT, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_raw_ns > 0 && g_velka_ns > 0) {
        std::printf(
            "round trip: raw socket pair %.0f ns, velka channel %.0f ns, ratio %.2f "
            "(target at most 1.50)\n",
            g_raw_ns, g_velka_ns, g_velka_ns / g_raw_ns);
    }
    return 0;
}
