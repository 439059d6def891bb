// Command 2 with a 32-byte context, end to end on a booted device, beside the raw IPC
// round trips that such a request needs: one client round trip (to the platform's echo
// program) and one connect plus round trip to the kernel CDT service. Prints derivations
// per second and the ratio of one derivation to those round trips (target: at most 2).
//
//   build/bin/hwkey_derive_bench            (VELKA_BIN_DIR defaults to the binary's dir)
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/vaultcore/hwkey_msg.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/vaultcore_board.h"

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr char kHwkey[] = HWKEY_PORT;
constexpr char kCdt[] = "com.corvale.velka.kernel.cdt";
constexpr char kEcho[] = "com.corvale.velka.echo";
constexpr char kEchoUuid[] = "e0000000000000000000000000000001";
// client 2 of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kClient2[] = "d3318b1b3955498e94c699755abcffa6";

json bench_board() {
    simclient::BoardBuilder b("hwkey-bench");
    b.identity("kernel-cdt", velka_test::kCdtPeerUuid).identity("echo", kEchoUuid);
    b.client("client2", kClient2);
    b.program("echo", "echo", "echo", {{"port", kEcho}});
    // client2 times a CDT round trip of its own.
    b.program("cdt", "cdt_peer", "kernel-cdt",
              {{"clients", {"vaultcore", "client2"}}, {"flags", {{"0", 0}}}});
    velka_test::add_vaultcore(b);
    return b.build();
}

struct Env {
    std::unique_ptr<simclient::TestDevice> dev;
    std::unique_ptr<simclient::Client> client;
};

Env &env() {
    static Env e = [] {
        Env x;
        x.dev = std::make_unique<simclient::TestDevice>(bench_board());
        x.client = x.dev->join("client2");
        return x;
    }();
    return e;
}

double g_ns[3];  // per iteration: echo round trip, CDT connect + round trip, derivation

void round_trip(handle_t ch, const Bytes &msg, benchmark::State &state) {
    if (simclient::send(ch, msg) < 0) {
        state.SkipWithError("send failed");
        return;
    }
    simclient::Message m;
    if (simclient::receive(ch, &m) != 0) {
        state.SkipWithError("no reply");
    }
}

void record(benchmark::State &state, int slot) {
    state.counters["per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    (void)slot;
}

void BM_EchoRoundTrip(benchmark::State &state) {
    handle_t ch = env().client->connect(kEcho);
    Bytes msg(52, 'E');  // a derivation request's size
    for (auto _ : state) {
        round_trip(ch, msg, state);
    }
    close_handle(ch);
    record(state, 0);
}

void BM_CdtConnectAndQuery(benchmark::State &state) {
    Bytes query = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (auto _ : state) {
        handle_t ch = env().client->connect(kCdt);
        round_trip(ch, query, state);
        close_handle(ch);
    }
    record(state, 1);
}

void BM_HwkeyDerive32(benchmark::State &state) {
    handle_t ch = env().client->connect(kHwkey);
    Bytes msg = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    msg.resize(20 + 32, 0x42);
    for (auto _ : state) {
        round_trip(ch, msg, state);
    }
    close_handle(ch);
    record(state, 2);
}

// Keeps the mean time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            double ns = r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            if (name.find("BM_EchoRoundTrip") == 0) {
                g_ns[0] = ns;
            } else if (name.find("BM_CdtConnectAndQuery") == 0) {
                g_ns[1] = ns;
            } else if (name.find("BM_HwkeyDerive32") == 0) {
                g_ns[2] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_EchoRoundTrip)->UseRealTime();
BENCHMARK(BM_CdtConnectAndQuery)->UseRealTime();
BENCHMARK(BM_HwkeyDerive32)->UseRealTime();

int main(int argc, char **argv) {
    if (!getenv("VELKA_BIN_DIR")) {
        std::string self = argv[0];
        setenv("VELKA_BIN_DIR", self.substr(0, self.find_last_of('/')).c_str(), 1);
    }
    if (!getenv("VELKA_SOURCE_DIR")) {
        setenv("VELKA_SOURCE_DIR", ".", 1);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_ns[0] > 0 && g_ns[1] > 0 && g_ns[2] > 0) {
        double ratio = g_ns[2] / (g_ns[0] + g_ns[1]);
        std::cout << "derivations per second: " << 1e9 / g_ns[2] << "\n"
                  << "derivation / (client round trip + CDT connect and round trip): " << ratio
                  << " (target: at most 2)\n";
    }
    env().client.reset();
    env().dev.reset();
    benchmark::Shutdown();
    return 0;
}
