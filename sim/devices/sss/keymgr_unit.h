// Key-manager unit of the SSS engine model: commands at 0x2000, status at 0x2004 (bits
// acknowledged by writing them back), the black-key, PRF-key and root-key-context words,
// and the PRF, which runs through the AES unit's registers in PRF mode (control 0x4ea0).
//
// The engine's own functions, fixed once and for all:
// - PRF block: AES-256-CMAC, under the key the key manager holds, over the message bytes
//   fed (the first "message length" bytes of the 16-byte pieces written to 0x410..0x41c).
// - Root key: HMAC-SHA-256 under the engine's hardware key over the root-key context
//   (its length from 0x2140; it must be 60).
// - Black key (48 bytes): AES-256-GCM-SIV under the root key, nonce "sss-blackkey",
//   no AAD: 32 bytes of ciphertext of the red key, then the 16-byte tag. The twelve
//   black-key words hold its bytes big-endian. GCM-SIV keeps the fixed nonce safe: equal
//   keys wrap to equal black keys and nothing else leaks.
// - The PRF key: the eight words at 0x20a0, each in memory order.
//
// Settings: "hardware_key" (64 hex digits; default kDefaultHardwareKey); "record_prf"
// (bool): append each PRF message, in hex, as one line to RUN/sss-prf-messages.log.
// Fault switches (bool): "km_busy" (busy bit stays set), "km_no_done" (no command
// completes), "km_root_error", "km_import_error", "km_red_key_error" (the command's
// error bits), "km_red_key_missing", "km_prf_key_missing" (done without a key present),
// "km_destroy_fails" (the key stays present), "prf_never_ready", "prf_never_done".
//
// Not modelled: the key manager's other commands and mode-word bits beyond those the
// commands above check, and key slots besides the one AES key.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/sss/sss_engine.h"

namespace sim::sss {

constexpr char kDefaultHardwareKey[] =
    "5353532d6877756b2d73696d756c61746564206465766963652072656c2d3031";

using BlackKey = std::array<uint8_t, 48>;

// The root key the engine derives from the two context words of region 25.
std::array<uint8_t, 32> sss_root_key(const std::vector<uint8_t> &hardware_key, uint32_t ctx_word0,
                                     uint32_t ctx_word1);
// The black key that the engine imports as red_key (tests and provisioning tools).
BlackKey sss_wrap_black_key(const std::vector<uint8_t> &hardware_key, uint32_t ctx_word0,
                            uint32_t ctx_word1, const std::array<uint8_t, 32> &red_key);
// One PRF block as the engine computes it.
std::array<uint8_t, 16> sss_prf_block(const std::vector<uint8_t> &key,
                                      const std::vector<uint8_t> &message);
std::vector<uint8_t> sss_hardware_key_from_settings(const nlohmann::json &settings);

class KeyManagerUnit : public SssUnit {
public:
    KeyManagerUnit(SssCore &core, const nlohmann::json &settings);

    const char *name() const override {
        return "keymgr";
    }
    bool owns(uint32_t offset, uint32_t aes_ctrl) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    bool set_fault(const std::string &name, const nlohmann::json &value) override;
    void reset() override;

    // Test backdoor: from record_prf_messages() on (until reset()), every PRF message the
    // engine ran a block over, in order. Unasked, the unit keeps no message: a derivation's
    // input is a client's, and a long-running program must not grow with each one.
    void record_prf_messages() {
        prf_messages_.clear();
        recording_prf_ = true;
    }
    const std::vector<std::vector<uint8_t>> &prf_messages() const {
        return prf_messages_;
    }
    bool key_present() const {
        return core_.km_key.has_value();
    }

private:
    // Fault switches, one bit each (kFaultNames gives the order).
    enum Fault : uint32_t {
        kBusy = 1u << 0,
        kNoDone = 1u << 1,
        kRootError = 1u << 2,
        kImportError = 1u << 3,
        kRedKeyError = 1u << 4,
        kRedKeyMissing = 1u << 5,
        kPrfKeyMissing = 1u << 6,
        kDestroyFails = 1u << 7,
        kPrfNeverReady = 1u << 8,
        kPrfNeverDone = 1u << 9,
    };
    bool fault(Fault f) const {
        return (faults_ & f) != 0;
    }
    void run_command(uint32_t cmd);
    void finish(uint32_t bits);
    void prf_write(uint32_t offset, uint32_t value);
    uint32_t prf_status() const;

    std::vector<uint8_t> hardware_key_;
    std::string prf_record_;  // the record file, or empty
    uint32_t faults_ = 0;
    uint32_t status_ = 0;  // done and error bits; busy and key-present are computed
    std::optional<std::array<uint8_t, 32>> root_key_;
    std::optional<std::vector<uint8_t>> imported_;
    // PRF data path.
    std::vector<uint8_t> prf_feed_;
    uint32_t prf_len_ = 0;
    bool prf_done_ = false;
    bool recording_prf_ = false;
    std::vector<std::vector<uint8_t>> prf_messages_;
};

}  // namespace sim::sss
