/*
 * Carries out key-manager commands inside the register write that issues them, and computes the
 * PRF from message pieces written to the borrowed AES registers. A red key takes three commands in
 * order: kCmdDeriveRoot fills root_key_, kCmdImport spends it to open the black key into
 * imported_, and kCmdLoadRed hands that to core_.km_key, which lives in the shared core.
 * kCmdLoadPrf fills the same km_key straight from registers, and prf_write uses it once a message
 * is complete. Outcomes gather as bits in status_ until software writes them back.
 */
#include "sim/devices/sss/keymgr_unit.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/aead.h>
#include <openssl/cmac.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include "sim/common/hex.h"

namespace sim::sss {

namespace {

constexpr uint32_t kCmd = 0x2000;
constexpr uint32_t kStatus = 0x2004;
// The twelve black-key words run from 0x2080 to 0x20ac, so the last four share registers with the
// first four PRF-key words at 0x20a0. Loading one key overwrites part of the other.
constexpr uint32_t kBlackKey = 0x2080;
constexpr uint32_t kPrfKey = 0x20a0;
constexpr uint32_t kRootCtx = 0x2100;
constexpr uint32_t kRootCtxLen = 0x2140;
constexpr uint32_t kMode = 0x2200;
constexpr uint32_t kEnable = 0x2800;

// kBusyBit and kKeyPresent are never stored in status_; read32 adds them, so writing them back
// clears nothing.
constexpr uint32_t kDone = 0x001, kRedKeyErr = 0x002, kImportErr = 0x008, kBusyBit = 0x010,
                   kKeyPresent = 0x020, kRootErr = 0x200;

constexpr uint32_t kCmdDestroy = 0x1000, kCmdDeriveRoot = 0x1810, kCmdImport = 0x2c10,
                   kCmdLoadRed = 0x0410, kCmdLoadPrf = 0x1410;

constexpr uint32_t kPrfMode = 0x4ea0;
constexpr uint32_t kAesStatus = 0x404, kAesLen = 0x408, kAesIn = 0x410, kAesOut = 0x420;
constexpr uint32_t kAesInputReady = 0x2, kAesDone = 0x8;
// A longer message length, like a length of 0, never makes the unit ready, and its pieces are
// ignored.
constexpr uint32_t kPrfMaxMessage = 512;

// The array also holds a terminating zero, so the AEAD calls pass the length 12 and not sizeof.
constexpr char kBlackKeyNonce[] = "sss-blackkey";  // 12 bytes

std::unique_ptr<SssUnit> make_keymgr_unit(SssCore &core, const nlohmann::json &settings) {
    return std::make_unique<KeyManagerUnit>(core, settings);
}

}  // namespace

SSS_REGISTER_UNIT("keymgr", make_keymgr_unit);

// Falls back to the default key when the setting is absent. A present but malformed one throws, so
// a bad configuration stops construction of the unit.
std::vector<uint8_t> sss_hardware_key_from_settings(const nlohmann::json &settings) {
    std::string hex = kDefaultHardwareKey;
    if (settings.is_object() && settings.contains("hardware_key")) {
        hex = settings["hardware_key"].get<std::string>();
    }
    std::vector<uint8_t> key;
    if (!sim::from_hex(hex, &key) || key.size() != 32) {
        throw std::invalid_argument("sss: hardware_key must be 32 bytes");
    }
    return key;
}

// Gives the same root as kCmdDeriveRoot when the 60 context bytes there are these two words
// followed by 52 zero bytes.
std::array<uint8_t, 32> sss_root_key(const std::vector<uint8_t> &hardware_key, uint32_t ctx_word0,
                                     uint32_t ctx_word1) {
    uint8_t ctx[60] = {};
    memcpy(ctx, &ctx_word0, 4);
    memcpy(ctx + 4, &ctx_word1, 4);
    std::array<uint8_t, 32> root{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), hardware_key.data(), hardware_key.size(), ctx, sizeof(ctx), root.data(),
         &len);
    return root;
}

// The inverse of kCmdImport: nonce, tag length and empty AAD must stay equal in both, or the
// import fails its tag check. The output is in byte order; software must load bytes 01 02 03 04 as
// the word 0x01020304.
BlackKey sss_wrap_black_key(const std::vector<uint8_t> &hardware_key, uint32_t ctx_word0,
                            uint32_t ctx_word1, const std::array<uint8_t, 32> &red_key) {
    auto root = sss_root_key(hardware_key, ctx_word0, ctx_word1);
    bssl::ScopedEVP_AEAD_CTX aead;
    BlackKey out{};
    size_t out_len = 0;
    if (!EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_256_gcm_siv(), root.data(), root.size(), 16,
                           nullptr) ||
        !EVP_AEAD_CTX_seal(aead.get(), out.data(), &out_len, out.size(),
                           (const uint8_t *)kBlackKeyNonce, 12, red_key.data(), red_key.size(),
                           nullptr, 0) ||
        out_len != out.size()) {
        throw std::runtime_error("sss: black key wrap failed");
    }
    OPENSSL_cleanse(root.data(), root.size());
    return out;
}

// A key length that AES_CMAC refuses gives an all-zero block, not an error.
std::array<uint8_t, 16> sss_prf_block(const std::vector<uint8_t> &key,
                                      const std::vector<uint8_t> &message) {
    std::array<uint8_t, 16> out{};
    if (!AES_CMAC(out.data(), key.data(), key.size(), message.data(), message.size())) {
        out.fill(0);
    }
    return out;
}

KeyManagerUnit::KeyManagerUnit(SssCore &core, const nlohmann::json &settings)
    : SssUnit(core), hardware_key_(sss_hardware_key_from_settings(settings)) {
    if (settings.is_object() && settings.value("record_prf", false) && !core.env.run_dir.empty()) {
        prf_record_ = core.env.run_dir + "/sss-prf-messages.log";
    }
}

// The AES register window belongs to this unit only while the control word equals kPrfMode
// exactly.
bool KeyManagerUnit::owns(uint32_t offset, uint32_t aes_ctrl) const {
    if (offset >= 0x2000 && offset < 0x3000) {
        return true;
    }
    return aes_ctrl == kPrfMode && offset >= 0x400 && offset < 0x500;
}

// Fault switches, the hardware key and the record path survive a reset. The key in core_.km_key is
// not touched here either.
void KeyManagerUnit::reset() {
    status_ = 0;
    root_key_.reset();
    imported_.reset();
    prf_feed_.clear();
    prf_len_ = 0;
    prf_done_ = false;
    recording_prf_ = false;
    prf_messages_.clear();
}

bool KeyManagerUnit::set_fault(const std::string &name, const nlohmann::json &value) {
    static const std::pair<const char *, Fault> names[] = {
        {"km_busy", kBusy},
        {"km_no_done", kNoDone},
        {"km_root_error", kRootError},
        {"km_import_error", kImportError},
        {"km_red_key_error", kRedKeyError},
        {"km_red_key_missing", kRedKeyMissing},
        {"km_prf_key_missing", kPrfKeyMissing},
        {"km_destroy_fails", kDestroyFails},
        {"prf_never_ready", kPrfNeverReady},
        {"prf_never_done", kPrfNeverDone},
    };
    for (const auto &[n, bit] : names) {
        if (name != n) {
            continue;
        }
        // Null switches a fault off, but any other value that is not a boolean switches it on,
        // even the number 0.
        bool on = value.is_boolean() ? value.get<bool>() : !value.is_null();
        faults_ = on ? (faults_ | bit) : (faults_ & ~bit);
        return true;
    }
    return false;
}

uint32_t KeyManagerUnit::read32(uint32_t offset) {
    if (offset == kStatus) {
        uint32_t v = status_;
        if (fault(kBusy)) {
            v |= kBusyBit;
        }
        if (core_.km_key) {
            v |= kKeyPresent;
        }
        return v;
    }
    if (offset == kAesStatus) {
        return prf_status();
    }
    return core_.reg(offset);
}

void KeyManagerUnit::write32(uint32_t offset, uint32_t value) {
    if (offset == kStatus) {
        // With status_ at 0x00a, writing 0x008 leaves 0x002.
        status_ &= ~value;  // write 1 to clear
        return;
    }
    if (offset >= 0x400 && offset < 0x500) {
        prf_write(offset, value);
        return;
    }
    // The word is stored before the command runs, and a command reads its mode, context and key
    // words from this storage, so they must be written first.
    core_.set_reg(offset, value);
    if (offset == kCmd) {
        run_command(value);
    }
}

// Error bits pass through here as well, so km_no_done hides failures along with completions. Bits
// add to those not yet acknowledged.
void KeyManagerUnit::finish(uint32_t bits) {
    if (!fault(kNoDone)) {
        status_ |= bits;
    }
}

void KeyManagerUnit::run_command(uint32_t cmd) {
    if (fault(kBusy)) {
        return;  // a busy key manager takes no command
    }
    // Handled before the enable check, so a key can be destroyed while the key manager is
    // disabled. Done is raised even under km_destroy_fails; the key-present bit tells the
    // difference.
    if (cmd == kCmdDestroy) {
        if (!fault(kDestroyFails)) {
            if (core_.km_key) {
                OPENSSL_cleanse(core_.km_key->data(), core_.km_key->size());
            }
            core_.km_key.reset();
        }
        finish(kDone);
        return;
    }
    if ((core_.reg(kEnable) & 1u) == 0) {
        return;  // a disabled key manager does not answer
    }
    uint32_t mode = core_.reg(kMode);
    switch (cmd) {
        case kCmdDeriveRoot: {
            // Bits 0x40 and 0x08 must be set and 0x20 clear: 0x48 and 0x4c pass, 0x68 does not.
            bool mode_ok = (mode & 0x48u) == 0x48u && (mode & 0x20u) == 0;
            if (fault(kRootError) || !mode_ok || core_.reg(kRootCtxLen) != 60) {
                // A failed derivation also drops an earlier root key, so a following import fails
                // too.
                root_key_.reset();
                finish(kRootErr);
                return;
            }
            {
                std::vector<uint8_t> ctx = core_.reg_bytes(kRootCtx, 60);
                std::array<uint8_t, 32> root{};
                unsigned int len = 0;
                HMAC(EVP_sha256(), hardware_key_.data(), hardware_key_.size(), ctx.data(),
                     ctx.size(), root.data(), &len);
                root_key_ = root;
                OPENSSL_cleanse(root.data(), root.size());
            }
            finish(kDone);
            return;
        }
        case kCmdImport: {
            // Dropped first, so that a failed import cannot leave an older red key for kCmdLoadRed
            // to pick up.
            imported_.reset();
            // This early exit keeps root_key_: once the fault is switched off, the import can be
            // repeated without a new derivation.
            if (fault(kImportError) || !root_key_) {
                finish(kImportErr);
                return;
            }
            uint8_t black[48];
            // The registers hold the black key big-endian: the word 0x01020304 becomes the bytes
            // 01 02 03 04.
            for (uint32_t i = 0; i < 12; i++) {
                uint32_t w = core_.reg(kBlackKey + 4 * i);
                black[4 * i] = (uint8_t)(w >> 24);
                black[4 * i + 1] = (uint8_t)(w >> 16);
                black[4 * i + 2] = (uint8_t)(w >> 8);
                black[4 * i + 3] = (uint8_t)w;
            }
            bssl::ScopedEVP_AEAD_CTX aead;
            std::vector<uint8_t> red(32);
            size_t red_len = 0;
            // Opening checks the tag, so another hardware key, another context or one changed byte
            // ends in kImportErr.
            bool ok = EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_256_gcm_siv(), root_key_->data(),
                                        32, 16, nullptr) &&
                      EVP_AEAD_CTX_open(aead.get(), red.data(), &red_len, red.size(),
                                        (const uint8_t *)kBlackKeyNonce, 12, black, sizeof(black),
                                        nullptr, 0) &&
                      red_len == 32;
            // The root key is used once per derivation.
            OPENSSL_cleanse(root_key_->data(), 32);
            // Done before ok is looked at: after a failed open, too, software must derive the root
            // key again.
            root_key_.reset();
            if (!ok) {
                finish(kImportErr);
                return;
            }
            imported_ = std::move(red);
            finish(kDone);
            return;
        }
        case kCmdLoadRed:
            // The red key loads once per import. A second kCmdLoadRed finds imported_ empty and
            // raises the error bit.
            if (fault(kRedKeyError) || !imported_) {
                finish(kRedKeyErr);
                return;
            }
            if (!fault(kRedKeyMissing)) {
                core_.km_key = *imported_;
            }
            OPENSSL_cleanse(imported_->data(), imported_->size());
            imported_.reset();
            finish(kDone);
            return;
        case kCmdLoadPrf:
            // Bits 0x40, 0x20 and 0x08 must all be clear, so a mode word that suits kCmdDeriveRoot
            // does not suit this command. On a mismatch km_key keeps its former state and done is
            // still raised, so done alone does not prove a load.
            if ((mode & 0x68u) == 0 && !fault(kPrfKeyMissing)) {
                core_.km_key = core_.reg_bytes(kPrfKey, 32);
            }
            finish(kDone);
            return;
        default:
            return;  // unknown commands do nothing
    }
}

uint32_t KeyManagerUnit::prf_status() const {
    uint32_t v = 0;
    // With a length of 20 the unit is ready at 0 and 16 bytes fed, and no longer at 32.
    bool ready = prf_len_ > 0 && prf_len_ <= kPrfMaxMessage && prf_feed_.size() < prf_len_;
    if (ready && !fault(kPrfNeverReady)) {
        v |= kAesInputReady;
    }
    if (prf_done_ && !fault(kPrfNeverDone)) {
        v |= kAesDone;
    }
    return v;
}

void KeyManagerUnit::prf_write(uint32_t offset, uint32_t value) {
    if (offset == kAesStatus) {
        if (value & kAesDone) {
            prf_done_ = false;
        }
        return;
    }
    core_.set_reg(offset, value);
    if (offset == kAesLen) {
        // Writing the length starts a message, even if the value is unchanged. It is needed before
        // each one, because a finished feed takes no more pieces.
        prf_len_ = value;
        prf_feed_.clear();
        prf_done_ = false;
        return;
    }
    // A piece is taken when its last word is written while the unit waits for input.
    bool waiting = prf_len_ > 0 && prf_len_ <= kPrfMaxMessage && prf_feed_.size() < prf_len_;
    // The words at 0x410 to 0x418 are merely stored; the write to 0x41c takes all four, so it must
    // come last.
    if (offset != kAesIn + 12 || !waiting) {
        return;
    }
    std::vector<uint8_t> piece = core_.reg_bytes(kAesIn, 16);
    prf_feed_.insert(prf_feed_.end(), piece.begin(), piece.end());
    if (prf_feed_.size() < prf_len_) {
        return;
    }
    // Cuts the padding of the last piece: a length of 20 takes two pieces, 32 bytes, and drops the
    // final 12.
    std::vector<uint8_t> message(prf_feed_.begin(), prf_feed_.begin() + prf_len_);
    std::array<uint8_t, 16> out{};
    // Without a key the output is an all-zero block, and done is still raised.
    if (core_.km_key) {
        out = sss_prf_block(*core_.km_key, message);
    }
    core_.set_reg_bytes(kAesOut, out.data(), out.size());
    if (!prf_record_.empty()) {
        std::ofstream(prf_record_, std::ios::app) << sim::to_hex(message) << "\n";
    }
    if (recording_prf_) {
        // The move empties message, so it must stay after the other uses.
        prf_messages_.push_back(std::move(message));
    }
    prf_done_ = true;
}

}  // namespace sim::sss
