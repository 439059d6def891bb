// AES-256-GCM encryption of a 255-page buffer in shared memory, end to end on a booted
// device (request, mapping, the engine model's DMA run over the client's pages, reply),
// beside BoringSSL's EVP_AEAD_CTX_seal on the same size in this process. Prints both
// throughputs (the best of ten interleaved repetitions each) and their ratio (target: at
// least 0.8), and the ratio of the medians.
//
//   build/bin/hwaes_gcm_bench            (VELKA_BIN_DIR defaults to the binary's dir)
//
// The board merges DMA ranges, so that the 255 pages fit the engine's descriptor table; the
// requests checked before the timing would fail otherwise. Time an optimised build
// (-DCMAKE_BUILD_TYPE=Release): the default build leaves the host platform and the models
// unoptimised.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/aead.h>

#include "bench/aes/boringssl_seal.h"

#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/vaultcore_board.h"
#include "tools/hwaes_client/hwaes_request.h"

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kLen = 255 * 4096;
// The tasklift client of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kTasklift[] = "4354efb6ff6e4749ab77bcd1ecea6d58";

// vaultcore with its engine regions; contiguous device ranges, so that one buffer of 255
// pages fits the engine's descriptor table.
json bench_board() {
    simclient::BoardBuilder b("hwaes-bench");
    b.client("tasklift", kTasklift);
    velka_test::add_vaultcore(b);
    b.dma_merge(true);
    return b.build();
}

const Bytes kKey(32, 0x6b);
const Bytes kIv(12, 0x1f);

double g_best[2];  // bytes per second, best repetition: end to end, BoringSSL
std::vector<double> g_rates[2];

// One device for every repetition, booted before the clock runs: the request of the
// timed loop is the whole end-to-end path (send, receive, map, DMA run, reply, unmap).
struct Rig {
    std::unique_ptr<simclient::TestDevice> dev;
    std::unique_ptr<simclient::Client> client;
    handle_t ch = NO_HANDLE;
    simclient::SharedMemory shm;
    Bytes msg;

    // One request: 0 when the reply is {3, OK} and the 16-byte tag.
    int request(simclient::Message *m) const {
        if (simclient::send(ch, msg, {shm.handle}) < 0 || simclient::receive(ch, m) != 0 ||
            m->data.size() != 24 || m->data[4] != HWAES_STATUS_OK) {
            return -1;
        }
        return 0;
    }
};
Rig *g_rig = nullptr;

Bytes boringssl_seal(const Bytes &plain) {
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), kKey.data(), kKey.size(), 16, nullptr);
    Bytes out(plain.size() + 16);
    size_t out_len = 0;
    EVP_AEAD_CTX_seal(&ctx, out.data(), &out_len, out.size(), kIv.data(), kIv.size(), plain.data(),
                      plain.size(), nullptr, 0);
    EVP_AEAD_CTX_cleanup(&ctx);
    return out;
}

// Boots the device and checks requests against BoringSSL, so that the loop times a path
// that computes the right bytes; the check also warms the path up.
bool set_up_rig(Rig *rig) {
    rig->dev = std::make_unique<simclient::TestDevice>(bench_board());
    rig->client = rig->dev->join("tasklift");
    rig->ch = rig->client->connect(HWAES_PORT);
    if (rig->ch < 0 || simclient::share_memory(kLen, true, &rig->shm) != 0) {
        return false;
    }
    hwaes_client::Request r(HWAES_MODE_GCM, true);
    r.add_shm(kLen, true);
    r.put(hwaes_client::kKey, kKey);
    r.put(hwaes_client::kIv, kIv);
    r.in_shm(hwaes_client::kTextIn, 0, 0, kLen);
    r.in_shm(hwaes_client::kTextOut, 0, 0, kLen);  // in place
    r.want(hwaes_client::kTagOut, 16);
    rig->msg = r.build();

    // Twice: the second request runs on the mapping that the first one left behind.
    for (int round = 0; round < 2; round++) {
        Bytes plain(kLen);
        for (size_t i = 0; i < kLen; i++) {
            plain[i] = (uint8_t)(i * 131 + (i >> 12) + round);
        }
        memcpy(rig->shm.data, plain.data(), kLen);
        simclient::Message m;
        hwaes_client::Reply reply;
        if (rig->request(&m) != 0 || !hwaes_client::parse_reply(m.data, r, &reply)) {
            return false;
        }
        Bytes got(rig->shm.data, rig->shm.data + kLen);
        got.insert(got.end(), reply.tag_out.begin(), reply.tag_out.end());
        if (got != boringssl_seal(plain)) {
            return false;
        }
    }
    return true;
}

void BM_HwaesGcm255PagesSharedMemory(benchmark::State &state) {
    for (auto _ : state) {
        simclient::Message m;
        if (g_rig->request(&m) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLen);
}

void BM_BoringSslSeal255Pages(benchmark::State &state) {
    boringssl_seal_in_place(state, kKey, kIv, kLen);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // The best repetition of each: the machine's noise only ever slows a run down.
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) {
                continue;
            }
            const std::string name = r.benchmark_name();
            double rate = (double)kLen * (double)r.iterations / r.real_accumulated_time;
            int slot = name.find("BM_HwaesGcm255PagesSharedMemory") == 0 ? 0 : 1;
            g_best[slot] = std::max(g_best[slot], rate);
            g_rates[slot].push_back(rate);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Repetitions of the two alternate in random order (see main), so that a busy spell of the
// machine falls on both alike.
BENCHMARK(BM_HwaesGcm255PagesSharedMemory)->UseRealTime()->MinTime(0.2)->Repetitions(10);
BENCHMARK(BM_BoringSslSeal255Pages)->UseRealTime()->MinTime(0.2)->Repetitions(10);

int main(int argc, char **argv) {
    if (!getenv("VELKA_BIN_DIR")) {
        std::string self = argv[0];
        setenv("VELKA_BIN_DIR", self.substr(0, self.find_last_of('/')).c_str(), 1);
    }
    if (!getenv("VELKA_SOURCE_DIR")) {
        setenv("VELKA_SOURCE_DIR", ".", 1);
    }
    // Interleaved repetitions unless the command line says otherwise (later flags win).
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int nargs = (int)args.size();
    benchmark::Initialize(&nargs, args.data());
    Rig rig;
    if (!set_up_rig(&rig)) {
        std::cerr << "hwaes_gcm_bench: the device did not answer the GCM request correctly\n";
        return 1;
    }
    g_rig = &rig;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_best[0] > 0 && g_best[1] > 0) {
        std::cout << "hwaes GCM, 255 pages in shared memory, end to end: " << g_best[0] / 1e6
                  << " MB/s\n"
                  << "BoringSSL EVP_AEAD_CTX_seal, same size: " << g_best[1] / 1e6 << " MB/s\n"
                  << "ratio: " << g_best[0] / g_best[1] << " (target: at least 0.8; medians "
                  << median(g_rates[0]) / median(g_rates[1]) << ")\n";
    }
    close_handle(rig.ch);
    simclient::release(&rig.shm);
    benchmark::Shutdown();
    return 0;
}
