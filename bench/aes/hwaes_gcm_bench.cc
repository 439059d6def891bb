// AES-256-GCM encryption of a 255-page buffer in shared memory, end to end on a booted
// device (request, mapping, the engine model's DMA run over the client's pages, reply),
// beside BoringSSL's EVP_AEAD_CTX_seal on the same size in this process. Prints both
// throughputs (the best of five repetitions each) and their ratio (target: at least 0.8).
//
//   build/bin/hwaes_gcm_bench            (VELKA_BIN_DIR defaults to the binary's dir)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/aead.h>

#include "sim/client/test_device.h"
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
    return {
        {"name", "hwaes-bench"},
        {"identities",
         {{"vaultcore", {{"uuid", "7661756c74636f72652d70726f677261"}, {"kind", "secure"}}},
          {"anchor", {{"uuid", "616e63686f722d636f72652d73657276"}, {"kind", "secure"}}},
          {"tasklift", {{"uuid", kTasklift}, {"kind", "secure"}}}}},
        {"clients", {"tasklift"}},
        {"programs",
         {{{"name", "anchor"}, {"binary", "anchor_peer"}, {"identity", "anchor"}},
          {{"name", "vaultcore"},
           {"binary", "vaultcore"},
           {"identity", "vaultcore"},
           {"regions",
            {{"24", {{"size", 65536}, {"model", "sss"}}},
             {"25", {{"size", 4096}, {"hex", "000000005a17c0de0b1ac4e7"}}},
             {"23", {{"size", 4096}, {"zero", true}}}}}}}},
        {"faults", {{"ports", {{"com.corvale.velka.kernel.smc", {{"connect_status", -16}}}}}}},
        {"dma", {{"merge", true}}},
    };
}

const Bytes kKey(32, 0x6b);
const Bytes kIv(12, 0x1f);

double g_bytes_per_s[2];  // end to end, BoringSSL

void BM_HwaesGcm255PagesSharedMemory(benchmark::State &state) {
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("tasklift");
    handle_t ch = client->connect(HWAES_PORT);
    simclient::SharedMemory shm;
    if (ch < 0 || simclient::share_memory(kLen, true, &shm) != 0) {
        state.SkipWithError("no device");
        return;
    }
    memset(shm.data, 0x5c, kLen);
    hwaes_client::Request r(HWAES_MODE_GCM, true);
    r.add_shm(kLen, true);
    r.put(hwaes_client::kKey, kKey);
    r.put(hwaes_client::kIv, kIv);
    r.in_shm(hwaes_client::kTextIn, 0, 0, kLen);
    r.in_shm(hwaes_client::kTextOut, 0, 0, kLen);  // in place
    r.want(hwaes_client::kTagOut, 16);
    Bytes msg = r.build();
    for (auto _ : state) {
        simclient::Message m;
        if (simclient::send(ch, msg, {shm.handle}) < 0 || simclient::receive(ch, &m) != 0 ||
            m.data.size() != 24 || m.data[4] != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLen);
    close_handle(ch);
    simclient::release(&shm);
}

void BM_BoringSslSeal255Pages(benchmark::State &state) {
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), kKey.data(), kKey.size(), 16, nullptr);
    Bytes buf(kLen + 16, 0x5c);
    for (auto _ : state) {
        size_t out_len = 0;
        EVP_AEAD_CTX_seal(&ctx, buf.data(), &out_len, buf.size(), kIv.data(), kIv.size(),
                          buf.data(), kLen, nullptr, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLen);
    EVP_AEAD_CTX_cleanup(&ctx);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // The best repetition of each: the machine's noise only ever slows a run down.
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) {
                continue;
            }
            const std::string name = r.benchmark_name();
            double rate = (double)kLen * (double)r.iterations / r.real_accumulated_time;
            int slot = name.find("BM_HwaesGcm255PagesSharedMemory") == 0 ? 0 : 1;
            g_bytes_per_s[slot] = std::max(g_bytes_per_s[slot], rate);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_HwaesGcm255PagesSharedMemory)->UseRealTime()->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_BoringSslSeal255Pages)->UseRealTime()->MinTime(0.3)->Repetitions(5);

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
    if (g_bytes_per_s[0] > 0 && g_bytes_per_s[1] > 0) {
        std::cout << "hwaes GCM, 255 pages in shared memory, end to end: " << g_bytes_per_s[0] / 1e6
                  << " MB/s\n"
                  << "BoringSSL EVP_AEAD_CTX_seal, same size: " << g_bytes_per_s[1] / 1e6
                  << " MB/s\n"
                  << "ratio: " << g_bytes_per_s[0] / g_bytes_per_s[1]
                  << " (target: at least 0.8)\n";
    }
    benchmark::Shutdown();
    return 0;
}
