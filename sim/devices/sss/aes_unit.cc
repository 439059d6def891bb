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

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const {
        EVP_CIPHER_CTX_free(ctx);
    }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

uint32_t le32(const uint8_t *p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

template <size_t N>
void words_to_bytes(const std::array<uint32_t, N> &words, uint8_t *out) {
    std::memcpy(out, words.data(), N * 4);
}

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
    struct Span {
        uint8_t *p;
        size_t n;
    };
    explicit RangeCursor(const std::vector<Span> &spans) : spans_(spans) {}

    // The contiguous bytes left in the current range (0 at the end).
    size_t avail() {
        while (idx_ < spans_.size() && off_ == spans_[idx_].n) {
            ++idx_;
            off_ = 0;
        }
        return idx_ < spans_.size() ? spans_[idx_].n - off_ : 0;
    }
    uint8_t *ptr() const {
        return spans_[idx_].p + off_;
    }
    void advance(size_t n) {
        off_ += n;
    }

private:
    const std::vector<Span> &spans_;
    size_t idx_ = 0;
    size_t off_ = 0;
};

// Moves up to n bytes between a cursor and a flat buffer (for blocks that straddle ranges).
void gather(RangeCursor &c, uint8_t *out, size_t n) {
    while (n > 0) {
        size_t k = std::min(n, c.avail());
        std::memcpy(out, c.ptr(), k);
        c.advance(k);
        out += k;
        n -= k;
    }
}

void scatter(RangeCursor &c, const uint8_t *in, size_t n) {
    while (n > 0) {
        size_t k = std::min(n, c.avail());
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
        n &= ~size_t{15};
        if (n > 0) {
            AES_cbc_encrypt(ci.ptr(), co.ptr(), n, &key, iv, enc);
            ci.advance(n);
            co.advance(n);
        } else {
            uint8_t block[16];
            n = 16;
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
    RangeCursor co(out);
    uint8_t scratch[4096];
    while (len > 0) {
        size_t n = std::min({ci.avail(), co.avail(), len, sizeof(scratch)});
        int outl = 0;
        if (!EVP_CipherUpdate(primary, co.ptr(), &outl, ci.ptr(), static_cast<int>(n))) {
            return false;
        }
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

}  // namespace

bool AesUnit::owns(uint32_t offset) {
    switch (offset) {
        case kDmaCtrl:
        case kDmaTableHi:
        case kDmaTableLo:
        case kDmaTableLen:
        case kDmaDescFormat:
        case kIrqStatus:
            return true;
        default:
            return offset >= kAesCtrl && offset < kAesEnd;
    }
}

void AesUnit::reset() {
    AesKeyManagerLink *km = km_;
    *this = AesUnit();
    km_ = km;
}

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
    auto word = [offset](auto &arr, uint32_t base) -> uint32_t { return arr[(offset - base) / 4]; };
    switch (offset) {
        case kDmaCtrl:
            return dma_ctrl_;
        case kDmaTableHi:
            return table_hi_;
        case kDmaTableLo:
            return table_lo_;
        case kDmaTableLen:
            return table_len_;
        case kDmaDescFormat:
            return desc_format_;
        case kIrqStatus:
            return irq_ | irq_stuck_;
        case kAesCtrl:
            return ctrl_;
        case kAesStatus:
            return status_ | (busy_ ? kAesStatusBusy : 0);
        case kAesTextLenLo:
            return text_len_lo_;
        case kAesTextLenHi:
            return text_len_hi_;
        case kAesAadLenLo:
            return aad_len_lo_;
        case kAesAadLenHi:
            return aad_len_hi_;
        default:
            break;
    }
    if (offset >= kAesDataIn && offset < kAesDataIn + 16) {
        return word(data_in_, kAesDataIn);
    }
    if (offset >= kAesDataOut && offset < kAesDataOut + 16) {
        return word(data_out_, kAesDataOut);
    }
    if (offset >= kAesCbcIv && offset < kAesCbcIv + 16) {
        return word(cbc_iv_, kAesCbcIv);
    }
    if (offset >= kAesGcmIv && offset < kAesGcmIv + 12) {
        return word(gcm_iv_, kAesGcmIv);
    }
    if (offset >= kAesKey && offset < kAesKey + 32) {
        return word(key_, kAesKey);
    }
    return 0;
}

void AesUnit::write32(uint32_t offset, uint32_t value) {
    auto set_word = [offset, value](auto &arr, uint32_t base) { arr[(offset - base) / 4] = value; };
    switch (offset) {
        case kDmaCtrl:
            dma_ctrl_ = value;
            return;
        case kDmaTableHi:
            table_hi_ = value;
            return;
        case kDmaTableLo:
            table_lo_ = value;
            return;
        case kDmaTableLen:
            table_len_ = value;
            start_dma_run();
            return;
        case kDmaDescFormat:
            desc_format_ = value;
            return;
        case kIrqStatus:
            irq_ &= ~value;
            return;
        case kAesCtrl:
            ctrl_ = value;
            status_ &= ~kAesStatusDone;
            prf_fed_ = 0;
            prf_msg_.fill(0);
            if (value == kCtrlPrf) {
                status_ |= kAesStatusInputReady;
            } else {
                status_ &= ~kAesStatusInputReady;
            }
            return;
        case kAesStatus:
            status_ &= ~(value & kAesStatusDone);
            return;
        case kAesTextLenLo:
            text_len_lo_ = value;
            return;
        case kAesTextLenHi:
            text_len_hi_ = value;
            return;
        case kAesAadLenLo:
            aad_len_lo_ = value;
            return;
        case kAesAadLenHi:
            aad_len_hi_ = value;
            return;
        default:
            break;
    }
    if (offset >= kAesDataIn && offset < kAesDataIn + 16) {
        set_word(data_in_, kAesDataIn);
        if (ctrl_ == kCtrlPrf) {
            prf_feed((offset - kAesDataIn) / 4, value);
        }
    } else if (offset >= kAesDataOut && offset < kAesDataOut + 16) {
        // Read-only.
    } else if (offset >= kAesCbcIv && offset < kAesCbcIv + 16) {
        set_word(cbc_iv_, kAesCbcIv);
    } else if (offset >= kAesGcmIv && offset < kAesGcmIv + 12) {
        set_word(gcm_iv_, kAesGcmIv);
    } else if (offset >= kAesKey && offset < kAesKey + 32) {
        set_word(key_, kAesKey);
    }
}

// PRF: the message is fed four words at a time; the fourth word of a piece consumes it. When
// the message length (0x408) is reached the block is computed by the key manager.
void AesUnit::prf_feed(uint32_t word_index, uint32_t value) {
    if (!(status_ & kAesStatusInputReady) || prf_fed_ + 16 > prf_msg_.size()) {
        return;
    }
    std::memcpy(&prf_msg_[prf_fed_ + 4 * word_index], &value, 4);
    if (word_index != 3) {
        return;
    }
    prf_fed_ += 16;
    size_t len = text_len_lo_;
    if (prf_fed_ < len) {
        return;
    }
    status_ &= ~kAesStatusInputReady;
    uint8_t out[16] = {};
    if (never_completes_ || km_ == nullptr || len > prf_msg_.size() ||
        !km_->prf_block(prf_msg_.data(), len, out)) {
        OPENSSL_cleanse(prf_msg_.data(), prf_msg_.size());
        return;
    }
    for (size_t i = 0; i < 4; ++i) {
        data_out_[i] = le32(out + 4 * i);
    }
    OPENSSL_cleanse(out, sizeof(out));
    OPENSSL_cleanse(prf_msg_.data(), prf_msg_.size());
    status_ |= kAesStatusDone;
}

void AesUnit::start_dma_run() {
    ++runs_;
    if (never_completes_) {
        return;
    }
    std::string why;
    if (dma_refused_ || !run(why)) {
        irq_ |= kIrqDmaError;
        return;
    }
    if (error_bits_ != 0) {
        irq_ |= error_bits_;
        return;
    }
    irq_ |= kIrqComplete;
    status_ |= kAesStatusDone;
}

// One DMA run: fetch and check the whole table and every range first, then compute.
bool AesUnit::run(std::string &why) {
    using Span = RangeCursor::Span;
    uint64_t table_pa = (uint64_t{table_hi_} << 32) | table_lo_;
    if (table_len_ == 0 || table_len_ % 32 != 0 || table_len_ > kDescTableMax) {
        why = "bad table length";
        return false;
    }
    auto *table = static_cast<const uint8_t *>(host::dma_translate(table_pa, table_len_, false));
    if (table == nullptr) {
        why = "table outside a DMA mapping";
        return false;
    }
    last_table_.assign(table, table + table_len_);
    std::vector<Span> in;
    std::vector<Span> out;
    bool in_open = true;
    bool out_open = true;
    for (uint32_t slot = 0; slot < table_len_ / 32; ++slot) {
        for (int half = 0; half < 2; ++half) {
            const uint8_t *d = table + slot * 32 + half * 16;
            bool &open = half == 0 ? in_open : out_open;
            uint32_t fmt = le32(d);
            uint64_t pa = (uint64_t{le32(d + 4)} << 32) | le32(d + 8);
            uint32_t len = le32(d + 12);
            if (fmt == 0 && pa == 0 && len == 0) {
                open = false;  // the list ends at its first empty descriptor
                continue;
            }
            if (!open) {
                continue;
            }
            if (fmt != kDescFormat || len == 0) {
                why = "bad descriptor";
                return false;
            }
            void *p = host::dma_translate(pa, len, half == 1);
            if (p == nullptr) {
                why = "range outside a DMA mapping";
                return false;
            }
            (half == 0 ? in : out).push_back({static_cast<uint8_t *>(p), len});
        }
    }

    if ((ctrl_ & kCtrlBase) != kCtrlBase) {
        why = "bad control word";
        return false;
    }
    static constexpr size_t kKeyLens[] = {16, 24, 32, 0};
    size_t key_len = kKeyLens[(ctrl_ & kCtrlKeySizeMask) >> 4];
    bool decrypt = (ctrl_ & kCtrlDecrypt) != 0;
    std::array<uint8_t, 32> key{};
    bool km_key = km_ != nullptr && km_->loaded_aes_key(key);
    if (key_len == 0 || (km_key && key_len != 32)) {
        OPENSSL_cleanse(key.data(), key.size());
        why = "bad key size";
        return false;
    }
    if (!km_key) {
        uint8_t regs[32];
        words_to_bytes(key_, regs);
        std::memcpy(key.data(), regs + (32 - key_len), key_len);
        OPENSSL_cleanse(regs, sizeof(regs));
    }

    bool ok = false;
    size_t in_total = total(in);
    size_t out_total = total(out);
    if ((ctrl_ & kCtrlGcm) == kCtrlGcm) {
        size_t aad_len = aad_len_lo_;
        size_t text_len = text_len_lo_;
        if (aad_len_hi_ != 0 || text_len_hi_ != 0 || in_total != aad_len + text_len ||
            out_total < text_len) {
            why = "GCM lengths do not match the ranges";
        } else {
            uint8_t iv[12];
            words_to_bytes(gcm_iv_, iv);
            CipherCtx primary(EVP_CIPHER_CTX_new());
            CipherCtx tagger(decrypt ? EVP_CIPHER_CTX_new() : nullptr);
            EVP_CIPHER_CTX *tag_ctx = decrypt ? tagger.get() : primary.get();
            const EVP_CIPHER *cipher = gcm_cipher(key_len);
            ok = primary && (!decrypt || tagger) &&
                 EVP_CipherInit_ex(primary.get(), cipher, nullptr, key.data(), iv, !decrypt) &&
                 (!decrypt || EVP_CipherInit_ex(tagger.get(), cipher, nullptr, key.data(), iv, 1));
            RangeCursor ci(in);
            for (size_t left = aad_len; ok && left > 0;) {
                size_t n = std::min(ci.avail(), left);
                int outl = 0;
                ok = EVP_CipherUpdate(primary.get(), nullptr, &outl, ci.ptr(),
                                      static_cast<int>(n)) &&
                     (!decrypt || EVP_CipherUpdate(tagger.get(), nullptr, &outl, ci.ptr(),
                                                   static_cast<int>(n)));
                ci.advance(n);
                left -= n;
            }
            ok = ok &&
                 gcm_stream(primary.get(), decrypt ? tagger.get() : nullptr, ci, out, text_len);
            uint8_t tag[16] = {};
            int outl = 0;
            ok = ok && EVP_CipherFinal_ex(tag_ctx, tag, &outl) &&
                 EVP_CIPHER_CTX_ctrl(tag_ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
            if (ok) {
                for (size_t i = 0; i < 4; ++i) {
                    data_out_[i] = le32(tag + 4 * i);
                }
            }
            OPENSSL_cleanse(tag, sizeof(tag));
            if (!ok) {
                why = "cipher failure";
            }
        }
    } else if (ctrl_ & kCtrlCbc) {
        if (in_total % 16 != 0 || out_total < in_total) {
            why = "CBC lengths do not match the ranges";
        } else {
            AES_KEY aes;
            uint8_t iv[16];
            words_to_bytes(cbc_iv_, iv);
            int rc = decrypt ? AES_set_decrypt_key(key.data(), key_len * 8, &aes)
                             : AES_set_encrypt_key(key.data(), key_len * 8, &aes);
            ok = rc == 0;
            if (ok) {
                cbc_stream(in, out, in_total, aes, iv, decrypt ? AES_DECRYPT : AES_ENCRYPT);
            }
            OPENSSL_cleanse(&aes, sizeof(aes));
            OPENSSL_cleanse(iv, sizeof(iv));
        }
    } else {
        why = "ECB is not modelled";
    }
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

}  // namespace sim::sss
