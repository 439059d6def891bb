// Public-key unit of the SSS engine model: the configuration word (0x4000), the step
// command (0x4004, bit 0 reads 1 while a step runs), the step operands (0x4008) and
// parameters (0x400c), the operand flags (0x4010), and eight operand slots of 144 words
// from 0x5000 (slot n at 0x5000 + 576 * n, least significant word first). The words in
// between are plain storage.
//
// A step computes at once, modulo the number in slot 0, as a Montgomery operation with
// r = 2^(E/2), where E is 2560, 5120, 7168 or 9216 for the configuration words 0x307,
// 0x30f, 0x50f and 0x70f (1024- to 4096-bit moduli). The operand word names the slots,
// most significant byte first: source 1, source 2, 0, destination. The four steps:
//   0x3011 with 0x02030004: slot 4 = src1 * src2 * r^-1  (the base into Montgomery form)
//   0x3411 with 0x04010005: slot 5 = src1^e * r^(1-e), e the number in slot 1
//   0x3111 with 0x05000006: slot 6 = src1 * r^-1         (out of Montgomery form)
//   0x3211 with 0x06000007: slot 7 = src1 mod n
// The unit takes r^2 mod n from whatever the driver put in slot 3 and computes nothing of
// it itself, so a wrong constant gives a wrong result. A step with another command or
// operand word, a parameter word other than 0x82440, no valid configuration, or an even
// modulus (no Montgomery form) writes zeros to its destination slot and records a model
// error (test backdoor); modulo 1 every result is 0. Montgomery constants are cached per modulus
// value.
//
// Settings: "busy_reads" (N, default 0): bit 0 of 0x4004 reads 1 for the first N reads
// after a step starts; also a fault switch of that name. There is no stuck unit: the
// driver's waits on it have no limit.
//
// Not modelled: timing, the meaning of the parameter word and of the configuration
// word's fields, steps other than the four above, and operands wider than the
// configured Montgomery width (their upper words are ignored).
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/sss/sss_engine.h"

namespace sim::sss {

constexpr uint32_t kPkeConfig = 0x4000;
constexpr uint32_t kPkeCmd = 0x4004;
constexpr uint32_t kPkeOperands = 0x4008;
constexpr uint32_t kPkeParams = 0x400c;
constexpr uint32_t kPkeFlags = 0x4010;
constexpr uint32_t kPkeSlots = 0x5000;
constexpr uint32_t kPkeSlotSize = 576;
constexpr uint32_t kPkeSlotCount = 8;

class PkeUnit : public SssUnit {
public:
    PkeUnit(SssCore &core, const nlohmann::json &settings);
    ~PkeUnit() override;

    const char *name() const override {
        return "pke";
    }
    bool owns(uint32_t offset, uint32_t aes_ctrl) const override;
    bool fixed_block(uint32_t offset, uint32_t *lo, uint32_t *hi) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    bool set_fault(const std::string &name, const nlohmann::json &value) override;
    void reset() override;

    // Test backdoor: the model errors recorded, one line each, in order; the steps run
    // (good or refused); the slots' contents as big-endian bytes of `len`.
    const std::vector<std::string> &errors() const {
        return errors_;
    }
    uint32_t steps() const {
        return steps_;
    }
    std::vector<uint8_t> slot_be(uint32_t slot, size_t len) const;
    void clear_errors() {
        errors_.clear();
    }

private:
    struct Modulus;

    void run_step(uint32_t cmd);
    bool compute(uint32_t cmd, uint32_t src1, uint32_t src2, uint32_t dst, std::string *error);
    Modulus *modulus(std::string *error);
    bool montgomery_constants(Modulus *m, uint32_t width_bits);
    // out = base^e in BoringSSL's Montgomery domain (base and out in that domain).
    bool power(BIGNUM *out, const BIGNUM *base, const BIGNUM *e, const Modulus &m);
    uint8_t *slot_bytes(uint32_t slot) const;
    BIGNUM *slot_number(uint32_t slot, BIGNUM *out) const;
    void write_slot(uint32_t slot, const BIGNUM *value);

    uint32_t config_ = 0;  // one of the four valid words, else 0
    uint32_t cmd_ = 0;
    uint32_t busy_reads_ = 0;
    uint32_t busy_left_ = 0;
    uint32_t steps_ = 0;
    std::vector<std::string> errors_;
    bssl::UniquePtr<BN_CTX> bn_ctx_;
    std::map<std::vector<uint8_t>, std::unique_ptr<Modulus>> moduli_;
    Modulus *last_ = nullptr;  // the modulus of the last step
};

}  // namespace sim::sss
