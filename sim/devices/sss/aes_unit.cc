/*
 * Simulates an AES engine that is driven by registers and works on memory ranges named in a
 * descriptor table. Software writes key, IV, lengths, control word and table address first; the
 * write of the table length then starts a run, which is over before that write returns. run()
 * checks the table and its ranges, then passes them to cbc_stream or gcm_run, which work directly
 * on the translated memory, and start_run turns the outcome into interrupt and status bits.
 * Register values live in the SssCore, while the unit keeps its own status, interrupt and fault
 * state.
 */
#include "sim/devices/sss/aes_unit.h"

#include <openssl/aes.h>
#include <openssl/cipher.h>
#include <openssl/mem.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/host_regions.h"

namespace sim::sss {
namespace {

constexpr uint32_t kDmaCtrl = 0x0014;
constexpr uint32_t kDmaTableHi = 0x0030;
constexpr uint32_t kDmaTableLo = 0x0034;
constexpr uint32_t kDmaTableLen = 0x0038;
constexpr uint32_t kDmaDescFormat = 0x003c;
constexpr uint32_t kIrqStatus = 0x018c;
constexpr uint32_t kAesStatus = 0x0404;
constexpr uint32_t kAesTextLen = 0x0408;
constexpr uint32_t kAesTextLenHi = 0x040c;
constexpr uint32_t kAesDataOut = 0x0420;
constexpr uint32_t kAesCbcIv = 0x0430;
constexpr uint32_t kAesGcmIv = 0x0440;
constexpr uint32_t kAesKey = 0x0480;
constexpr uint32_t kAesAadLen = 0x04a0;
constexpr uint32_t kAesAadLenHi = 0x04a4;
constexpr uint32_t kAesBlockEnd = 0x0500;

constexpr uint32_t kStatusBusy = 1u << 2;
constexpr uint32_t kStatusDone = 1u << 3;
constexpr uint32_t kIrqDmaError = 1u << 15;
constexpr uint32_t kIrqComplete = (1u << 0) | (1u << 6) | (1u << 24);

// Required both in the format register and in the first word of each descriptor in use.
constexpr uint32_t kDescFormat = 0x40;
// In bytes: at 32 bytes a slot, at most 128 slots.
constexpr uint32_t kTableMax = 4096;

// run() wants all of these bits set, whatever the mode.
constexpr uint32_t kCtrlBase = 0xf88;
constexpr uint32_t kCtrlDecrypt = 0x1;
constexpr uint32_t kCtrlCbc = 0x2;
// Two bits, and both must be set. The test comes before the one for CBC, so a word that has both
// modes counts as GCM.
constexpr uint32_t kCtrlGcm = 0x4004;
constexpr uint32_t kCtrlKeySizeMask = 0x30;
constexpr uint32_t kCtrlPrf = 0x4ea0;

std::unique_ptr<SssUnit> make_aes_unit(SssCore &core, const nlohmann::json &settings) {
    return std::make_unique<AesUnit>(core, settings);
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const {
        EVP_CIPHER_CTX_free(ctx);
    }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Uses memcpy because the table may start at an unaligned address; the host must be little-endian
// for the value to come out right.
uint32_t le32(const uint8_t *p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The default stands for 32 bytes: run() has already turned away key sizes other than 16, 24 and
// 32.
const EVP_CIPHER *gcm_cipher(size_t key_len) {
    switch (key_len) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        default:
            return EVP_aes_256_gcm();
    }
}

// A walk over a list of ranges that hands out contiguous pieces.
class RangeCursor {
public:
    // Points into translated memory that the span does not own.
    struct Span {
        uint8_t *p;
        size_t n;
    };
    explicit RangeCursor(const std::vector<Span> &spans) : spans_(spans) {}

    // The contiguous bytes left in the current range (0 at the end).
    size_t avail() {
        // advance() can leave off_ at the end of a range, and this loop then steps to the next
        // one. Call avail() after each advance and before ptr(), or ptr() may point just past a
        // range.
        while (idx_ < spans_.size() && off_ == spans_[idx_].n) {
            ++idx_;
            off_ = 0;
        }
        return idx_ < spans_.size() ? spans_[idx_].n - off_ : 0;
    }
    uint8_t *ptr() const {
        return spans_[idx_].p + off_;
    }
    // n must not exceed what avail() last returned, as nothing is checked here.
    void advance(size_t n) {
        off_ += n;
    }

private:
    // A reference, so the list has to outlive the cursor.
    const std::vector<Span> &spans_;
    size_t idx_ = 0;
    size_t off_ = 0;
};

// Moves up to n bytes between a cursor and a flat buffer (for blocks that straddle ranges).
void gather(RangeCursor &c, uint8_t *out, size_t n) {
    // For a block with 10 bytes left in one range, the first pass copies 10 and the second takes 6
    // from the next range.
    while (n > 0) {
        size_t k = std::min(n, c.avail());
        if (k == 0) {
            return;  // the ranges ended (the run checked their totals)
        }
        std::memcpy(out, c.ptr(), k);
        c.advance(k);
        out += k;
        n -= k;
    }
}

void scatter(RangeCursor &c, const uint8_t *in, size_t n) {
    while (n > 0) {
        size_t k = std::min(n, c.avail());
        if (k == 0) {
            return;
        }
        std::memcpy(c.ptr(), in, k);
        c.advance(k);
        in += k;
        n -= k;
    }
}

size_t total(const std::vector<RangeCursor::Span> &spans) {
    size_t sum = 0;
    for (const auto &s : spans) {
        sum += s.n;
    }
    return sum;
}

// CBC over the ranges, whole blocks straight from range to range; a block that straddles a
// range boundary on either side passes through a 16-byte buffer.
void cbc_stream(const std::vector<RangeCursor::Span> &in, const std::vector<RangeCursor::Span> &out,
                size_t len, const AES_KEY &key, uint8_t iv[16], int enc) {
    RangeCursor ci(in);
    RangeCursor co(out);
    while (len > 0) {
        size_t n = std::min({ci.avail(), co.avail(), len});
        // Rounds down to whole blocks: 40 contiguous bytes give 32, and the 8 left over start a
        // block that goes through the buffer. A result of 0 means that the next block straddles a
        // boundary on at least one side.
        n &= ~size_t{15};
        if (n > 0) {
            // AES_cbc_encrypt leaves the last ciphertext block in iv, which carries the chaining
            // from one piece to the next, through both branches.
            AES_cbc_encrypt(ci.ptr(), co.ptr(), n, &key, iv, enc);
            ci.advance(n);
            co.advance(n);
        } else {
            uint8_t block[16];
            n = 16;
            // 16 bytes are there to take because run() accepts only a total input that is a
            // multiple of 16, with at least as much output room.
            gather(ci, block, n);
            AES_cbc_encrypt(block, block, n, &key, iv, enc);
            scatter(co, block, n);
            OPENSSL_cleanse(block, sizeof(block));
        }
        len -= n;
    }
}

// GCM text pass: every piece that is contiguous on both sides goes through EVP in place.
// Decryption also re-encrypts each piece into a scratch buffer with an encryption context,
// so that the tag, which BoringSSL only reveals on the encrypt side, is the tag over the
// ciphertext that was read.
bool gcm_stream(EVP_CIPHER_CTX *primary, EVP_CIPHER_CTX *tagger, RangeCursor &ci,
                const std::vector<RangeCursor::Span> &out, size_t len) {
    // The output starts at its first byte, while ci arrives already moved past the AAD.
    RangeCursor co(out);
    uint8_t scratch[4096];
    while (len > 0) {
        size_t n = std::min({ci.avail(), co.avail(), len});
        if (tagger != nullptr) {
            // Keeps the re-encrypted piece within scratch; encryption has no such limit.
            n = std::min(n, sizeof(scratch));
        }
        int outl = 0;
        // GCM encrypts as a stream, so a piece may have any length and needs no block buffer at
        // range boundaries.
        if (!EVP_CipherUpdate(primary, co.ptr(), &outl, ci.ptr(), static_cast<int>(n))) {
            return false;
        }
        // Reads the plaintext that the primary context has just written, so it must run after that
        // call and before co advances. It also works when input and output are the same memory,
        // where the ciphertext is gone by now.
        if (tagger != nullptr &&
            !EVP_CipherUpdate(tagger, scratch, &outl, co.ptr(), static_cast<int>(n))) {
            return false;
        }
        ci.advance(n);
        co.advance(n);
        len -= n;
    }
    return true;
}

// GCM over the ranges: the AAD from the head of the input list, then the text; the tag of
// the ciphertext (the output when encrypting, the input when decrypting) into tag.
bool gcm_run(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
             const std::vector<RangeCursor::Span> &in, const std::vector<RangeCursor::Span> &out,
             size_t aad_len, size_t text_len, bool decrypt, std::array<uint8_t, 16> &tag) {
    CipherCtx primary(EVP_CIPHER_CTX_new());
    CipherCtx tagger(decrypt ? EVP_CIPHER_CTX_new() : nullptr);
    const EVP_CIPHER *cipher = gcm_cipher(key.size());
    // Both contexts get the same key and IV, but the tagger is set to encrypt even though the run
    // decrypts. Each later step depends on ok, so a failed setup processes no data.
    bool ok =
        primary && (!decrypt || tagger) &&
        EVP_CipherInit_ex(primary.get(), cipher, nullptr, key.data(), iv.data(), !decrypt) &&
        (!decrypt || EVP_CipherInit_ex(tagger.get(), cipher, nullptr, key.data(), iv.data(), 1));
    RangeCursor ci(in);
    // All AAD must go in before the first text byte. The loop ends because run() has checked that
    // the input holds exactly AAD plus text; with less, n would stay 0.
    for (size_t left = aad_len; ok && left > 0;) {
        size_t n = std::min(ci.avail(), left);
        int outl = 0;
        // A null output pointer marks the bytes as AAD. The tagger needs the same AAD, or its tag
        // would differ from the one the sender computed.
        ok = EVP_CipherUpdate(primary.get(), nullptr, &outl, ci.ptr(), static_cast<int>(n)) &&
             (!decrypt ||
              EVP_CipherUpdate(tagger.get(), nullptr, &outl, ci.ptr(), static_cast<int>(n)));
        ci.advance(n);
        left -= n;
    }
    ok = ok && gcm_stream(primary.get(), decrypt ? tagger.get() : nullptr, ci, out, text_len);
    EVP_CIPHER_CTX *tag_ctx = decrypt ? tagger.get() : primary.get();
    int outl = 0;
    // When decrypting, only the tagger is finalised. The primary context has no expected tag to
    // compare with, so a mismatch does not fail the run; software compares the tag it reads back.
    return ok && EVP_CipherFinal_ex(tag_ctx, tag.data(), &outl) &&
           EVP_CIPHER_CTX_ctrl(tag_ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
}

}  // namespace

SSS_REGISTER_UNIT("aes", make_aes_unit);

bool AesUnit::owns(uint32_t offset, uint32_t aes_ctrl) const {
    switch (offset) {
        case kDmaCtrl:
        case kDmaTableHi:
        case kDmaTableLo:
        case kDmaTableLen:
        case kDmaDescFormat:
        case kIrqStatus:
            return true;
        default:
            // The AES window belongs to this unit only while the control word differs from
            // kCtrlPrf; the DMA and interrupt registers above are claimed in any case.
            return aes_ctrl != kCtrlPrf && offset >= kAesCtrl && offset < kAesBlockEnd;
    }
}

// Clears the fault switches as well, so a test has to set them again after a reset. The registers
// held by the core are not touched here.
void AesUnit::reset() {
    status_ = 0;
    irq_ = 0;
    never_completes_ = false;
    dma_refused_ = false;
    error_bits_ = 0;
    busy_ = false;
    irq_stuck_ = 0;
    runs_ = 0;
    last_table_.clear();
}

// "aes_busy" and "aes_irq_stuck" act on the next register read, the other switches on the next
// run.
bool AesUnit::set_fault(const std::string &name, const nlohmann::json &value) {
    if (name == "aes_never_completes") {
        never_completes_ = value.get<bool>();
    } else if (name == "aes_dma_refused") {
        dma_refused_ = value.get<bool>();
    } else if (name == "aes_error_bits") {
        error_bits_ = value.get<uint32_t>();
    } else if (name == "aes_busy") {
        busy_ = value.get<bool>();
    } else if (name == "aes_irq_stuck") {
        irq_stuck_ = value.get<uint32_t>();
    } else {
        return false;
    }
    return true;
}

uint32_t AesUnit::read32(uint32_t offset) {
    switch (offset) {
        case kIrqStatus:
            // Stuck bits are added on reading only, so writing 1 to them, which clears bits in
            // irq_, does not make them go away.
            return irq_ | irq_stuck_;
        case kAesStatus:
            return status_ | (busy_ ? kStatusBusy : 0);
        default:
            return core_.reg(offset);
    }
}

void AesUnit::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kIrqStatus:
            irq_ &= ~value;
            return;
        case kAesStatus:
            status_ &= ~(value & kStatusDone);
            return;
        case kAesDataOut:
        case kAesDataOut + 4:
        case kAesDataOut + 8:
        case kAesDataOut + 12:
            return;  // read-only
        default:
            break;
    }
    // Stored before the checks below because run() fetches the table length from the core.
    core_.set_reg(offset, value);
    if (offset == kAesCtrl) {
        // A new control word drops the done bit of the previous run, so polling cannot mistake it
        // for the next one.
        status_ &= ~kStatusDone;
    } else if (offset == kDmaTableLen) {
        start_run();
    }
}

void AesUnit::start_run() {
    ++runs_;
    // Counted as a run, but neither register changes, so software waits until its own timeout.
    if (never_completes_) {
        return;
    }
    if (dma_refused_ || !run()) {
        irq_ |= kIrqDmaError;
        return;
    }
    // The run has already been computed here, so output and tag are written although software sees
    // the error bits in place of completion.
    if (error_bits_ != 0) {
        irq_ |= error_bits_;
        return;
    }
    irq_ |= kIrqComplete;
    status_ |= kStatusDone;
}

// One run: fetch and check the whole table and every range first, then compute.
bool AesUnit::run() {
    using Span = RangeCursor::Span;
    uint32_t table_len = core_.reg(kDmaTableLen);
    uint64_t table_pa = (uint64_t{core_.reg(kDmaTableHi)} << 32) | core_.reg(kDmaTableLo);
    if (table_len == 0 || table_len % 32 != 0 || table_len > kTableMax ||
        core_.reg(kDmaDescFormat) != kDescFormat) {
        return false;
    }
    auto *table = static_cast<const uint8_t *>(host::dma_translate(table_pa, table_len, false));
    if (table == nullptr) {
        return false;
    }
    // Kept before the descriptors are checked, so the table of a run that fails on them can still
    // be inspected.
    last_table_.assign(table, table + table_len);

    std::vector<Span> in;
    std::vector<Span> out;
    // One flag for each list, input and output, since they may end at different slots.
    bool open[2] = {true, true};
    for (uint32_t slot = 0; slot < table_len / 32; ++slot) {
        for (int half = 0; half < 2; ++half) {
            // A slot holds an input descriptor at byte 0 and an output descriptor at byte 16, so
            // the output half of slot 1 starts at byte 48. Its four words are format, address
            // high, address low and length.
            const uint8_t *d = table + slot * 32 + half * 16;
            uint32_t fmt = le32(d);
            uint64_t pa = (uint64_t{le32(d + 4)} << 32) | le32(d + 8);
            uint32_t len = le32(d + 12);
            if (fmt == 0 && pa == 0 && len == 0) {
                open[half] = false;  // a list ends at its first empty descriptor
                continue;
            }
            // Descriptors after the end of their list are ignored, even malformed ones.
            if (!open[half]) {
                continue;
            }
            if (fmt != kDescFormat || len == 0) {
                return false;
            }
            // Ranges are translated before anything is computed, so a bad descriptor late in the
            // table leaves the output memory unwritten. The last argument is true for output
            // ranges.
            void *p = host::dma_translate(pa, len, half == 1);
            if (p == nullptr) {
                return false;
            }
            (half == 0 ? in : out).push_back({static_cast<uint8_t *>(p), len});
        }
    }

    uint32_t ctrl = core_.reg(kAesCtrl);
    if ((ctrl & kCtrlBase) != kCtrlBase) {
        return false;
    }
    static constexpr size_t kKeyLens[] = {16, 24, 32, 0};
    // Bits 4 and 5 pick the length: 0x20 gives index 2, 32 bytes. Index 3 gives 0, which fails the
    // size check below.
    size_t key_len = kKeyLens[(ctrl & kCtrlKeySizeMask) >> 4];
    bool decrypt = (ctrl & kCtrlDecrypt) != 0;
    std::vector<uint8_t> key;
    if (core_.km_key) {
        // A key-manager key takes precedence over the key registers. This is a copy, so wiping it
        // at the end leaves the core's key intact.
        key = *core_.km_key;
    } else if (key_len != 0) {
        // Shorter keys sit at the end of the 32-byte key area: 16 bytes start at 0x490, 24 bytes
        // at 0x488.
        key = core_.reg_bytes(kAesKey + (32 - (uint32_t)key_len), key_len);
    }
    bool ok = key.size() == key_len && key_len != 0;

    size_t in_total = total(in);
    size_t out_total = total(out);
    if (!ok) {
        // bad key size, or a key-manager key of another size than the control word says
    } else if ((ctrl & kCtrlGcm) == kCtrlGcm) {
        size_t aad_len = core_.reg(kAesAadLen);
        size_t text_len = core_.reg(kAesTextLen);
        // The input must match exactly, while the output may have room to spare: 20 bytes of AAD
        // and 100 of text need 120 bytes in and at least 100 out. A run with AAD but no text is
        // refused.
        ok = core_.reg(kAesAadLenHi) == 0 && core_.reg(kAesTextLenHi) == 0 &&
             in_total == aad_len + text_len && out_total >= text_len && text_len > 0;
        std::array<uint8_t, 16> tag{};
        ok = ok &&
             gcm_run(key, core_.reg_bytes(kAesGcmIv, 12), in, out, aad_len, text_len, decrypt, tag);
        if (ok) {
            core_.set_reg_bytes(kAesDataOut, tag.data(), tag.size());
        }
        OPENSSL_cleanse(tag.data(), tag.size());
    } else if (ctrl & kCtrlCbc) {
        // CBC takes its length from the input descriptors and does not look at the text length
        // registers.
        ok = in_total % 16 == 0 && out_total >= in_total && in_total > 0;
        if (ok) {
            AES_KEY aes;
            // cbc_stream changes this copy only; the IV registers keep their value, so software
            // has to write a new IV to continue a chain in another run.
            std::vector<uint8_t> iv = core_.reg_bytes(kAesCbcIv, 16);
            int rc = decrypt ? AES_set_decrypt_key(key.data(), key_len * 8, &aes)
                             : AES_set_encrypt_key(key.data(), key_len * 8, &aes);
            ok = rc == 0;
            if (ok) {
                cbc_stream(in, out, in_total, aes, iv.data(), decrypt ? AES_DECRYPT : AES_ENCRYPT);
            }
            OPENSSL_cleanse(&aes, sizeof(aes));
            OPENSSL_cleanse(iv.data(), iv.size());
        }
    } else {
        ok = false;  // ECB is not modelled
    }
    // From the point where the key is loaded, failures set ok and fall through to here; an early
    // return would skip this wipe.
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

}  // namespace sim::sss
