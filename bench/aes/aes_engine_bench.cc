// The AES unit alone: the engine driver's GCM encryption of a 255-page buffer against the
// SSS engine model in this process (descriptor table, DMA ranges, the model streaming
// BoringSSL over the buffer in place), beside EVP_AEAD_CTX_seal on the same size. Shows how
// much of the end-to-end gap (hwaes_gcm_bench) the engine path itself accounts for.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/aead.h>

#include "bench/aes/boringssl_seal.h"

#include "app/vaultcore/crypto/sss/aes.h"
#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "platform/host/host_regions.h"
#include "sim/devices/sss/sss_engine.h"
#include "tests/common/sss_test_engine.h"

namespace {

constexpr size_t kLen = 255 * 4096;
const std::vector<uint8_t> kKey(32, 0x6b);
const std::vector<uint8_t> kIv(12, 0x1f);
double g_rate[2];

void bring_up() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    host::set_dma_merge(true);
    if (sss_test::Engine::get().init_status() != 0) {
        abort();
    }
}

void BM_EngineGcm255Pages(benchmark::State &state) {
    bring_up();
    auto *buf = static_cast<uint8_t *>(aligned_alloc(4096, kLen));
    memset(buf, 0x5c, kLen);
    uint8_t tag[16];
    for (auto _ : state) {
        if (run_aes_gcm(kKey.data(), 32, kIv.data(), 12, nullptr, 0, buf, kLen, buf, kLen,
                        SSS_KEY_PLAIN, nullptr, 0, tag, 16, true) != (int)kLen) {
            state.SkipWithError("engine failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLen);
    free(buf);
}

void BM_BoringSslSeal255Pages(benchmark::State &state) {
    boringssl_seal_in_place(state, kKey, kIv, kLen);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) {
                continue;
            }
            double rate = (double)kLen * (double)r.iterations / r.real_accumulated_time;
            int slot = r.benchmark_name().find("BM_EngineGcm255Pages") == 0 ? 0 : 1;
            g_rate[slot] = std::max(g_rate[slot], rate);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_EngineGcm255Pages)->UseRealTime()->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_BoringSslSeal255Pages)->UseRealTime()->MinTime(0.3)->Repetitions(5);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_rate[0] > 0 && g_rate[1] > 0) {
        std::cout << "engine driver and model, GCM 255 pages in process: " << g_rate[0] / 1e6
                  << " MB/s\nBoringSSL EVP_AEAD_CTX_seal, same size: " << g_rate[1] / 1e6
                  << " MB/s\nratio: " << g_rate[0] / g_rate[1] << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
