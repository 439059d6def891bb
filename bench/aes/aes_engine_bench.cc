// The AES unit alone: the engine driver's GCM encryption of 255 pages in place against the
// SSS engine model in this process (descriptor table, DMA ranges, the model streaming
// BoringSSL over the buffer), beside BoringSSL's seal of the same size, interleaved on the
// paired harness (bench/common/paired.h). Every result's tag and pages are checked against
// BoringSSL. Shows how much of the end-to-end time (hwaes_gcm_bench) the engine path takes.
//
//   build-rel/bin/aes_engine_bench [--check] [--rounds=N] ...
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/vaultcore/crypto/sss/aes.h"
#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "bench/aes/gcm_check.h"
#include "bench/common/paired.h"
#include "platform/host/host_regions.h"
#include "tests/common/sss_test_engine.h"

using bench_gcm::Buffers;
using bench_gcm::Bytes;
using bench_gcm::kIv;
using bench_gcm::kKey;
using bench_gcm::kTagLen;

namespace {

constexpr size_t kLen = 255 * bench_gcm::kPage;

bool engine_op(Buffers &b, const bench_gcm::Expected &x) {
    uint8_t tag[kTagLen];
    return run_aes_gcm(kKey.data(), 32, kIv.data(), 12, nullptr, 0, b.in, kLen, b.out, kLen,
                       SSS_KEY_PLAIN, nullptr, 0, tag, kTagLen, true) == (int)kLen &&
           b.check(x, tag);
}

bool ssl_op(Buffers &b, const bench_gcm::Expected &x) {
    uint8_t tag[kTagLen];
    return bench_gcm::seal(b.in, b.out, kLen, tag) && b.check(x, tag);
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    host::set_dma_merge(true);  // 255 pages in one device range
    if (sss_test::Engine::get().init_status() != 0) {
        std::fprintf(stderr, "aes_engine_bench: the engine did not come up\n");
        return 1;
    }
    bench_gcm::Expected x(kLen);
    auto *engine_buf = static_cast<uint8_t *>(aligned_alloc(bench_gcm::kPage, kLen));
    Bytes ssl_buf = x.plain;
    std::copy(x.plain.begin(), x.plain.end(), engine_buf);
    Buffers engine = {engine_buf, engine_buf, kLen, true, 0};
    Buffers ssl = {ssl_buf.data(), ssl_buf.data(), kLen, true, 0};
    bench::Paired b(opt);
    int e = b.add("engine", [&] { return engine_op(engine, x); });
    int s = b.add("BoringSSL", [&] { return ssl_op(ssl, x); });
    bool ok = b.run();
    if (ok) {
        bench::Table t("GCM encrypt in process", {"engine µs", "BoringSSL µs"},
                       {"engine/BoringSSL (speed)"});
        t.row(b, "255 pages, in place", {e, s}, {{s, e}});
        t.print();
    }
    free(engine_buf);
    return ok ? 0 : 1;
}
