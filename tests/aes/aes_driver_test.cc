// The AES unit driver against the engine model in one process: known answers, random
// sizes and range layouts checked against BoringSSL called directly, the register and
// descriptor layout, and every failure path the driver handles.
#include "app/vaultcore/crypto/sss/aes.h"

#include <gtest/gtest.h>
#include <velka/mem.h>
#include <velka/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "tests/common/aes_reference.h"
#include "tests/common/aes_vectors.h"
#include "tests/common/sss_test_engine.h"

namespace {

using velka_test::hex;
using velka_test::kCbcIv;
using velka_test::kCbcPt;
using velka_test::kCbcVectors;
using velka_test::kGcmVectors;
using velka_test::random_bytes;
using velka_test::ref_cbc;
using velka_test::ref_gcm_seal;

using Bytes = std::vector<uint8_t>;

// Page-aligned arena, so that a test places buffers at chosen offsets within pages.
class Arena {
public:
    explicit Arena(size_t pages)
        : size_(pages * 4096), mem_((uint8_t *)aligned_alloc(4096, pages * 4096)) {
        memset(mem_.get(), 0, size_);
    }
    uint8_t *at(size_t off) {
        return mem_.get() + off;
    }

private:
    struct Free {
        void operator()(uint8_t *p) const {
            free(p);
        }
    };
    size_t size_;
    std::unique_ptr<uint8_t, Free> mem_;
};

class AesDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = &sss_test::Engine::get();
    }

    int gcm_enc(const Bytes &key, const Bytes &iv, const uint8_t *aad, size_t aad_len,
                const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag, size_t tag_len) {
        return run_aes_gcm(key.data(), key.size(), iv.data(), iv.size(), aad, aad_len, in, len, out,
                           len, SSS_KEY_PLAIN, nullptr, 0, tag, tag_len, true);
    }
    int gcm_dec(const Bytes &key, const Bytes &iv, const uint8_t *aad, size_t aad_len,
                const uint8_t *in, size_t len, uint8_t *out, const uint8_t *tag, size_t tag_len) {
        return run_aes_gcm(key.data(), key.size(), iv.data(), iv.size(), aad, aad_len, in, len, out,
                           len, SSS_KEY_PLAIN, tag, tag_len, nullptr, 0, false);
    }
    int cbc(const Bytes &key, const Bytes &iv, const uint8_t *in, size_t len, uint8_t *out,
            bool encrypt) {
        return run_aes_cbc(key.data(), key.size(), iv.data(), iv.size(), in, len, out, len,
                           SSS_AES_MODE_CBC, SSS_KEY_PLAIN, encrypt);
    }

    sss_test::Engine *engine_ = nullptr;
};

// Catches a wrong key placement, key size bits, IV loading or CBC direction.
TEST_F(AesDriverTest, CbcKnownAnswers) {
    for (const auto &v : kCbcVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = hex(v.key), iv = hex(kCbcIv), pt = hex(kCbcPt), ct = hex(v.ct);
        Bytes out(pt.size());
        ASSERT_EQ(cbc(key, iv, pt.data(), pt.size(), out.data(), true), (int)pt.size());
        EXPECT_EQ(out, ct);
        ASSERT_EQ(cbc(key, iv, ct.data(), ct.size(), out.data(), false), (int)ct.size());
        EXPECT_EQ(out, pt);
    }
}

// Catches a wrong GCM IV, AAD or text length register, tag readout or AAD ordering.
TEST_F(AesDriverTest, GcmKnownAnswers) {
    for (const auto &v : kGcmVectors) {
        SCOPED_TRACE(v.ct);
        Bytes key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), pt = hex(v.pt), ct = hex(v.ct),
              tag = hex(v.tag);
        Bytes out(pt.size());
        uint8_t got_tag[16] = {};
        ASSERT_EQ(
            gcm_enc(key, iv, aad.data(), aad.size(), pt.data(), pt.size(), out.data(), got_tag, 16),
            (int)pt.size());
        EXPECT_EQ(out, ct);
        EXPECT_EQ(Bytes(got_tag, got_tag + 16), tag);
        ASSERT_EQ(gcm_dec(key, iv, aad.data(), aad.size(), ct.data(), ct.size(), out.data(),
                          tag.data(), tag.size()),
                  (int)ct.size());
        EXPECT_EQ(out, pt);
    }
}

struct Layout {
    size_t len;
    size_t in_off;   // offset of the input in its arena (page offset matters)
    size_t out_off;  // offset of the output; SIZE_MAX: in place
    size_t aad_len;
    size_t aad_off;
};

const Layout kLayouts[] = {
    {16, 0, 0, 0, 0},
    {4096, 0, 0, 13, 4090},                // AAD split over two ranges
    {4096, 8, 4000, 0, 0},                 // both split at different points
    {5008, 4093, 7, 3 * 4096 + 5, 4095},   // odd offsets, AAD over five ranges
    {65536, 0, SIZE_MAX, 0, 0},            // in place, page aligned
    {65536 + 48, 4081, SIZE_MAX, 200, 0},  // in place, unaligned
    {96 * 4096 + 16, 32, 0, 0, 0},         // 97 ranges
};

// Catches data lost or garbled at range boundaries, a wrong descriptor list, a broken
// in-place path, or AAD and text ranges mixed up: every layout against BoringSSL.
TEST_F(AesDriverTest, RandomLayoutsMatchBoringSsl) {
    for (const auto &l : kLayouts) {
        SCOPED_TRACE(testing::Message() << "len " << l.len << " in_off " << l.in_off);
        for (size_t key_len : {16u, 32u}) {
            Bytes key = random_bytes(key_len), iv16 = random_bytes(16), iv12 = random_bytes(12);
            Bytes pt = random_bytes(l.len), aad = random_bytes(l.aad_len);
            size_t pages = (l.len + 8192) / 4096 + 1;
            Arena ain(pages), aout(pages), aaad((l.aad_len + 8192) / 4096 + 1);
            uint8_t *in = ain.at(l.in_off);
            uint8_t *out = l.out_off == SIZE_MAX ? in : aout.at(l.out_off);
            uint8_t *a = aaad.at(l.aad_off);
            if (!aad.empty()) {
                memcpy(a, aad.data(), aad.size());
            }

            // CBC both ways.
            memcpy(in, pt.data(), pt.size());
            ASSERT_EQ(cbc(key, iv16, in, l.len, out, true), (int)l.len);
            Bytes want = ref_cbc(key, iv16, pt, true);
            ASSERT_EQ(0, memcmp(out, want.data(), l.len));
            memcpy(in, want.data(), want.size());
            ASSERT_EQ(cbc(key, iv16, in, l.len, out, false), (int)l.len);
            ASSERT_EQ(0, memcmp(out, pt.data(), l.len));

            // GCM both ways.
            memcpy(in, pt.data(), pt.size());
            uint8_t tag[16] = {};
            ASSERT_EQ(
                gcm_enc(key, iv12, l.aad_len ? a : nullptr, l.aad_len, in, l.len, out, tag, 16),
                (int)l.len);
            Bytes sealed = ref_gcm_seal(key, iv12, aad, pt);
            ASSERT_EQ(0, memcmp(out, sealed.data(), l.len));
            ASSERT_EQ(0, memcmp(tag, sealed.data() + l.len, 16));
            memcpy(in, sealed.data(), l.len);
            ASSERT_EQ(
                gcm_dec(key, iv12, l.aad_len ? a : nullptr, l.aad_len, in, l.len, out, tag, 16),
                (int)l.len);
            ASSERT_EQ(0, memcmp(out, pt.data(), l.len));
        }
    }
}

// Catches a plain key written left-aligned or clobbering the unused key words.
TEST_F(AesDriverTest, KeyWordsRightAlignedAndClearedAfter) {
    Bytes key = random_bytes(24), iv = random_bytes(16), pt = random_bytes(32);
    Bytes out(32);
    engine_->model().set_logging(true);
    ASSERT_EQ(cbc(key, iv, pt.data(), pt.size(), out.data(), true), 32);
    std::vector<uint32_t> key_writes;
    for (const auto &a : engine_->model().access_log()) {
        if (a.write && a.offset >= SSS_AES_KEY && a.offset < SSS_AES_KEY + 32) {
            key_writes.push_back(a.offset);
        }
    }
    // Six loading writes from 0x488, then eight clearing writes from 0x480.
    std::vector<uint32_t> want = {0x488, 0x48c, 0x490, 0x494, 0x498, 0x49c};
    for (uint32_t off = 0x480; off < 0x4a0; off += 4) {
        want.push_back(off);
    }
    EXPECT_EQ(key_writes, want);
    uint32_t first_key_word = 0;
    memcpy(&first_key_word, key.data(), 4);
    for (uint32_t off = SSS_AES_KEY; off < SSS_AES_KEY + 32; off += 4) {
        EXPECT_EQ(engine_->read32(off), 0u);
    }
    for (const auto &a : engine_->model().access_log()) {
        if (a.write && a.offset == 0x488) {
            EXPECT_EQ(a.value, first_key_word);
            break;
        }
    }
    EXPECT_EQ(ref_cbc(key, iv, pt, true), out);
}

// Catches wrong control words for the key sizes, modes and directions.
TEST_F(AesDriverTest, ControlWords) {
    struct Case {
        uint32_t mode;
        size_t key_len;
        bool encrypt;
        uint32_t want;
    } cases[] = {
        {SSS_AES_MODE_CBC, 16, true, 0xf8a},  {SSS_AES_MODE_CBC, 24, false, 0xf9b},
        {SSS_AES_MODE_GCM, 32, true, 0x4fac}, {SSS_AES_MODE_GCM, 16, false, 0x4f8d},
        {SSS_AES_MODE_ECB, 32, true, 0xfa8},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(config_aes_mode(c.mode, c.key_len, SSS_KEY_PLAIN, c.encrypt), 0);
        EXPECT_EQ(engine_->read32(SSS_AES_CTRL), c.want);
    }
    EXPECT_EQ(config_aes_mode(SSS_AES_MODE_CBC, 20, SSS_KEY_PLAIN, true), ERR_BAD_ARGS);
    EXPECT_EQ(config_aes_mode(SSS_AES_MODE_CBC, 32, SSS_KEY_BLACK, true), ERR_BAD_ARGS);
    EXPECT_EQ(config_aes_mode(SSS_AES_MODE_CBC, 48, SSS_KEY_BLACK, true), 0);
    EXPECT_EQ(config_aes_mode(SSS_AES_MODE_CBC, 16, 7, true), ERR_BAD_ARGS);
    EXPECT_EQ(config_aes_mode(5, 16, SSS_KEY_PLAIN, true), ERR_BAD_ARGS);
}

// Catches AAD and text descriptors landing in the wrong slots or a wrong table length.
TEST_F(AesDriverTest, DescriptorTableLayout) {
    Arena arena(16);
    uint8_t *aad = arena.at(4096 - 10);      // 10 + 4096 + 10 bytes: three ranges
    uint8_t *in = arena.at(6 * 4096 - 100);  // 200 bytes: two ranges
    uint8_t *out = arena.at(10 * 4096);      // one range
    Bytes key = random_bytes(16), iv = random_bytes(12);
    uint8_t tag[16];
    engine_->model().set_logging(true);
    ASSERT_EQ(gcm_enc(key, iv, aad, 4116, in, 200, out, tag, 16), 200);
    uint32_t table_len = 0;
    for (const auto &a : engine_->model().access_log()) {
        if (a.write && a.offset == SSS_DMA_TABLE_LEN) {
            table_len = a.value;
        }
    }
    EXPECT_EQ(table_len, 5u * 32);
    auto table = engine_->aes().last_table();
    ASSERT_EQ(table.size(), 5u * 32);
    auto desc = [&](size_t slot, bool input, size_t word) {
        uint32_t v = 0;
        memcpy(&v, table.data() + slot * 32 + (input ? 0 : 16) + 4 * word, 4);
        return v;
    };
    uint32_t in_lens[] = {10, 4096, 10, 100, 100};
    for (size_t s = 0; s < 5; s++) {
        EXPECT_EQ(desc(s, true, 0), 0x40u);
        EXPECT_EQ(desc(s, true, 3), in_lens[s]) << s;
    }
    EXPECT_EQ(desc(0, false, 3), 200u);
    EXPECT_EQ(desc(1, false, 0), 0u);  // output list ends after one range
}

// Catches the tag buffer's tail not being zero for a tag longer than the engine's 16 bytes.
TEST_F(AesDriverTest, LongTagIsZeroExtended) {
    Bytes key = random_bytes(16), iv = random_bytes(12), pt = random_bytes(48);
    Bytes out(48);
    uint8_t tag[20];
    memset(tag, 0xee, sizeof(tag));
    ASSERT_EQ(gcm_enc(key, iv, nullptr, 0, pt.data(), 48, out.data(), tag, 20), 48);
    Bytes sealed = ref_gcm_seal(key, iv, {}, pt);
    EXPECT_EQ(0, memcmp(tag, sealed.data() + 48, 16));
    EXPECT_EQ(Bytes(tag + 16, tag + 20), Bytes(4, 0));
    EXPECT_EQ(gcm_enc(key, iv, nullptr, 0, pt.data(), 48, out.data(), tag, 33), ERR_BAD_ARGS);
}

// Catches a tag mismatch reported as success, or a key left in the engine after it.
TEST_F(AesDriverTest, GcmWrongTagFailsAndClearsKey) {
    Bytes key = random_bytes(32), iv = random_bytes(12), pt = random_bytes(64);
    Bytes sealed = ref_gcm_seal(key, iv, {}, pt);
    Bytes tag(sealed.begin() + 64, sealed.end());
    tag[15] ^= 1;
    Bytes out(64);
    EXPECT_EQ(gcm_dec(key, iv, nullptr, 0, sealed.data(), 64, out.data(), tag.data(), 16),
              ERR_FAULT);
    for (uint32_t off = SSS_AES_KEY; off < SSS_AES_KEY + 32; off += 4) {
        EXPECT_EQ(engine_->read32(off), 0u);
    }
    // A short tag compares only its own bytes.
    tag[15] ^= 1;
    EXPECT_EQ(gcm_dec(key, iv, nullptr, 0, sealed.data(), 64, out.data(), tag.data(), 12), 64);
}

// Catches the page limit off by one, and an unaligned buffer within the page-count limit
// that spans more pages than the range array holds reaching dma_map. With contiguous
// device memory a 255-page buffer takes one descriptor.
TEST_F(AesDriverTest, PageLimits) {
    Arena arena(260);
    Bytes key = random_bytes(16), iv = random_bytes(16);
    host::set_dma_merge(true);
    EXPECT_EQ(cbc(key, iv, arena.at(0), 255 * 4096, arena.at(0), true), 255 * 4096);
    EXPECT_EQ(cbc(key, iv, arena.at(8), 255 * 4096, arena.at(8), true), 255 * 4096);
    EXPECT_EQ(cbc(key, iv, arena.at(0), 256 * 4096, arena.at(0), true), ERR_BAD_STATE);
    // 255 pages and 4080 bytes starting 16 bytes before a page end: 257 pages.
    EXPECT_EQ(cbc(key, iv, arena.at(4080), 255 * 4096 + 4080, arena.at(4080), true), ERR_BAD_STATE);
    host::set_dma_merge(false);
    EXPECT_FALSE(fake_regions::dma_mapped(arena.at(0)));
    EXPECT_FALSE(fake_regions::dma_mapped(arena.at(4080)));
}

// Catches a buffer left DMA-mapped when the descriptor slots run out after dma_map.
TEST_F(AesDriverTest, SlotsExhaustedUnmaps) {
    Arena arena(120);
    Bytes key = random_bytes(16), iv = random_bytes(16);
    // 101 pages: 101 ranges, one more than the table has slots.
    EXPECT_EQ(cbc(key, iv, arena.at(0), 101 * 4096, arena.at(0), true), ERR_BAD_STATE);
    EXPECT_FALSE(fake_regions::dma_mapped(arena.at(0)));
    // AAD over 99 slots leaves one slot for a two-range text.
    uint8_t tag[16];
    EXPECT_EQ(gcm_enc(key, Bytes(12, 1), arena.at(0), 99 * 4096, arena.at(100 * 4096 + 8), 4096,
                      arena.at(110 * 4096), tag, 16),
              ERR_BAD_STATE);
    EXPECT_FALSE(fake_regions::dma_mapped(arena.at(0)));
    EXPECT_FALSE(fake_regions::dma_mapped(arena.at(100 * 4096 + 8)));
}

// Catches a run that never completes hanging the driver, or leaving buffers mapped.
TEST_F(AesDriverTest, NeverCompletesTimesOut) {
    ASSERT_TRUE(engine_->model().set_fault("aes_never_completes", true));
    Bytes key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(32);
    Bytes out(32);
    engine_->model().set_logging(true);
    EXPECT_EQ(cbc(key, iv, pt.data(), 32, out.data(), true), ERR_TIME_LIMIT);
    size_t polls = 0;
    for (const auto &a : engine_->model().access_log()) {
        polls += !a.write && a.offset == SSS_INT_STATUS;
    }
    EXPECT_EQ(polls, 1 + 1048575u);  // the pending check, then the budget
    EXPECT_FALSE(fake_regions::dma_mapped(pt.data()));
    EXPECT_FALSE(fake_regions::dma_mapped(out.data()));
    EXPECT_EQ(engine_->read32(SSS_AES_KEY + 28), 0u);
}

// Catches the tag registers (here holding a PRF block of someone else) reaching the caller
// after a failed GCM run, and a decryption after a failed run skipping its tag comparison
// (a mismatch outranks the DMA status).
TEST_F(AesDriverTest, FailedGcmRunWritesNoTag) {
    // The output words as a PRF block left them.
    for (uint32_t i = 0; i < 4; i++) {
        engine_->model().core().set_reg(SSS_AES_DATA_OUT + 4 * i, 0x11111111u * (i + 1));
    }
    ASSERT_TRUE(engine_->model().set_fault("aes_dma_refused", true));
    Bytes key = random_bytes(16), iv = random_bytes(12), pt = random_bytes(32);
    Bytes out(32);
    uint8_t tag[16];
    memset(tag, 0xa5, sizeof(tag));
    EXPECT_EQ(gcm_enc(key, iv, nullptr, 0, pt.data(), 32, out.data(), tag, 16), ERR_TIME_LIMIT);
    EXPECT_EQ(Bytes(tag, tag + 16), Bytes(16, 0xa5));

    testing::internal::CaptureStderr();
    EXPECT_EQ(gcm_dec(key, iv, nullptr, 0, pt.data(), 32, out.data(), tag, 16), ERR_FAULT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Tag hash mismatch"), std::string::npos);
    uint8_t stale[16];
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t w = 0x11111111u * (i + 1);
        memcpy(stale + 4 * i, &w, 4);
    }
    EXPECT_EQ(gcm_dec(key, iv, nullptr, 0, pt.data(), 32, out.data(), stale, 16), ERR_TIME_LIMIT);
}

// Catches the start-of-operation checks: busy engine, interrupts that do not clear, error
// bits in place of completion, bad arguments.
TEST_F(AesDriverTest, StartChecksAndErrors) {
    Bytes key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(32);
    Bytes out(32);
    ASSERT_TRUE(engine_->model().set_fault("aes_busy", true));
    EXPECT_EQ(cbc(key, iv, pt.data(), 32, out.data(), true), ERR_BUSY);
    engine_->model().set_fault("aes_busy", false);
    ASSERT_TRUE(engine_->model().set_fault("aes_irq_stuck", 0x8000));
    EXPECT_EQ(cbc(key, iv, pt.data(), 32, out.data(), true), ERR_BAD_STATE);
    engine_->model().set_fault("aes_irq_stuck", 0);
    ASSERT_TRUE(engine_->model().set_fault("aes_error_bits", 0x8000));
    EXPECT_EQ(cbc(key, iv, pt.data(), 32, out.data(), true), ERR_TIME_LIMIT);
    engine_->model().set_fault("aes_error_bits", 0);
    // Leftover error bits are acknowledged at the next start.
    EXPECT_EQ(cbc(key, iv, pt.data(), 32, out.data(), true), 32);

    EXPECT_EQ(cbc(key, iv, pt.data(), 20, out.data(), true), ERR_BAD_ARGS);
    EXPECT_EQ(cbc(key, Bytes(12), pt.data(), 32, out.data(), true), ERR_BAD_LEN);
    EXPECT_EQ(cbc(Bytes(20), iv, pt.data(), 32, out.data(), true), ERR_BAD_ARGS);
    EXPECT_EQ(run_aes_cbc(nullptr, 16, iv.data(), 16, pt.data(), 32, out.data(), 32,
                          SSS_AES_MODE_CBC, SSS_KEY_PLAIN, true),
              ERR_BAD_ARGS);
    EXPECT_EQ(gcm_enc(key, Bytes(8), nullptr, 0, pt.data(), 32, out.data(), out.data(), 16),
              ERR_BAD_LEN);
    EXPECT_EQ(gcm_enc(key, Bytes(12), nullptr, 5, pt.data(), 32, out.data(), out.data(), 16),
              ERR_BAD_ARGS);
    EXPECT_EQ(run_aes_gcm(key.data(), 16, iv.data(), 12, nullptr, 0, pt.data(), 32, out.data(), 32,
                          9, nullptr, 0, out.data(), 16, true),
              ERR_BAD_ARGS);
}

// Catches a black key not imported through the key manager, the wrong key used for it, or
// the key manager's key left present after the operation.
TEST_F(AesDriverTest, BlackKeyRunsUnderItsRedKey) {
    std::array<uint8_t, 32> red{};
    Bytes drawn = random_bytes(red.size());
    std::copy(drawn.begin(), drawn.end(), red.begin());
    sim::sss::BlackKey black = engine_->wrap(red);
    Bytes iv = random_bytes(12), pt = random_bytes(100), aad = random_bytes(20);
    Bytes out(100);
    uint8_t tag[16];
    ASSERT_EQ(
        run_aes_gcm(black.data(), black.size(), iv.data(), 12, aad.data(), aad.size(), pt.data(),
                    100, out.data(), 100, SSS_KEY_BLACK, nullptr, 0, tag, 16, true),
        100);
    Bytes sealed = ref_gcm_seal(Bytes(red.begin(), red.end()), iv, aad, pt);
    EXPECT_EQ(0, memcmp(out.data(), sealed.data(), 100));
    EXPECT_EQ(0, memcmp(tag, sealed.data() + 100, 16));
    EXPECT_FALSE(engine_->keymgr().key_present());

    Bytes iv16 = random_bytes(16), cbc_out(96);
    ASSERT_EQ(run_aes_cbc(black.data(), black.size(), iv16.data(), 16, pt.data(), 96,
                          cbc_out.data(), 96, SSS_AES_MODE_CBC, SSS_KEY_BLACK, true),
              96);
    EXPECT_EQ(cbc_out, ref_cbc(Bytes(red.begin(), red.end()), iv16,
                               Bytes(pt.begin(), pt.begin() + 96), true));
    EXPECT_FALSE(engine_->keymgr().key_present());

    // A black key that does not import leaves no key behind.
    black[0] ^= 1;
    EXPECT_EQ(run_aes_cbc(black.data(), black.size(), iv16.data(), 16, pt.data(), 96,
                          cbc_out.data(), 96, SSS_AES_MODE_CBC, SSS_KEY_BLACK, true),
              ERR_BAD_STATE);
    EXPECT_FALSE(engine_->keymgr().key_present());
}

// Catches the model touching memory that no live DMA mapping covers: a table whose output
// descriptor points at an unmapped buffer is refused whole (error bit, no completion, no
// byte written).
TEST_F(AesDriverTest, ModelRefusesRangesOutsideLiveMappings) {
    Arena arena(4);
    uint8_t *table = arena.at(0);
    uint8_t *in = arena.at(4096);
    uint8_t *out = arena.at(8192);
    memset(out, 0x77, 32);
    phys_range r[DMA_MAX_RANGES];
    ASSERT_EQ(dma_map(table, 4096, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE, r), 1);
    uint64_t table_pa = r[0].paddr;
    ASSERT_EQ(dma_map(in, 32, 7, r), 1);
    auto desc = [](uint8_t *d, uint64_t pa, uint32_t len) {
        uint32_t w[4] = {0x40, (uint32_t)(pa >> 32), (uint32_t)pa, len};
        memcpy(d, w, sizeof(w));
    };
    desc(table, r[0].paddr, 32);
    desc(table + 16, (uint64_t)(uintptr_t)out, 32);  // never mapped
    sim::sss::SssEngine &m = engine_->model();
    m.write32(SSS_AES_CTRL, 0xf8a);
    m.write32(SSS_DMA_DESC_FORMAT, 0x40);
    m.write32(SSS_DMA_TABLE_ADDR_LO, (uint32_t)table_pa);
    m.write32(SSS_DMA_TABLE_ADDR_HI, (uint32_t)(table_pa >> 32));
    m.write32(SSS_DMA_TABLE_LEN, 32);
    EXPECT_EQ(m.read32(SSS_INT_STATUS) & SSS_INT_PENDING_MASK, 0x8000u);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x77));
    dma_unmap(in, 32, 7);
    dma_unmap(table, 4096, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE);
    m.write32(SSS_INT_STATUS, SSS_INT_PENDING_MASK);
}

}  // namespace
