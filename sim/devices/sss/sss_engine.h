// Model of the SSS crypto engine's 64 KB register window (I/O region 24 of vaultcore).
//
// The window is a register file shared by the engine's units. Each unit claims the
// offsets it serves and gives them their side effects; an offset no unit claims is plain
// storage. The AES unit's registers (0x400 to 0x4ff) are shared: while the AES control
// word holds the key manager's PRF mode (0x4ea0) they belong to the key manager, which
// runs its PRF through them; otherwise they belong to the AES unit.
//
// Units register themselves with SSS_REGISTER_UNIT; the engine instantiates every
// registered unit, in name order. For any one AES control word the units claim disjoint
// offsets.
//
// Not modelled: interrupts (the status words are only polled), timing (an operation a
// write starts finishes before the write returns unless a fault switch says otherwise),
// reset values other than zero, and bus errors for accesses outside the defined blocks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/devices/device_model.h"

namespace sim::sss {

constexpr uint32_t kWindowSize = 0x10000;
constexpr uint32_t kAesCtrl = 0x400;

// State the units share.
struct SssCore {
    std::array<uint32_t, kWindowSize / 4> regs{};
    // The AES key the key manager holds (status bit 5 while present): the PRF key or an
    // imported black key's red key. The AES unit uses it for black-key operations.
    std::optional<std::vector<uint8_t>> km_key;
    // Where the engine runs (the run directory for the units' records).
    ModelEnv env;

    uint32_t reg(uint32_t offset) const {
        return regs[(offset % kWindowSize) / 4];
    }
    void set_reg(uint32_t offset, uint32_t value) {
        regs[(offset % kWindowSize) / 4] = value;
    }
    // n bytes of consecutive registers from offset, each word in memory order.
    std::vector<uint8_t> reg_bytes(uint32_t offset, size_t n) const;
    void set_reg_bytes(uint32_t offset, const uint8_t *bytes, size_t n);
};

class SssUnit {
public:
    explicit SssUnit(SssCore &core) : core_(core) {}
    virtual ~SssUnit() = default;

    virtual const char *name() const = 0;
    // Whether this unit serves offset while the AES control word holds aes_ctrl (for a
    // write of the control word itself, the value being written).
    virtual bool owns(uint32_t offset, uint32_t aes_ctrl) const = 0;
    // The block [*lo, *hi) around offset that this unit owns whatever the AES control word
    // holds, and that no other unit claims; false where its ownership depends on that word.
    virtual bool fixed_block(uint32_t offset, uint32_t *lo, uint32_t *hi) const {
        (void)offset;
        (void)lo;
        (void)hi;
        return false;
    }
    virtual uint32_t read32(uint32_t offset) {
        return core_.reg(offset);
    }
    virtual void write32(uint32_t offset, uint32_t value) {
        core_.set_reg(offset, value);
    }
    virtual bool set_fault(const std::string &name, const nlohmann::json &value) {
        (void)name;
        (void)value;
        return false;
    }
    virtual void reset() {}

protected:
    SssCore &core_;
};

using SssUnitFactory = std::unique_ptr<SssUnit> (*)(SssCore &core, const nlohmann::json &settings);
bool register_sss_unit(const char *name, SssUnitFactory factory);

#define SSS_REGISTER_UNIT(name, factory) \
    static const bool sss_unit_registered_##factory = ::sim::sss::register_sss_unit(name, factory)

class SssEngine : public DeviceModel {
public:
    explicit SssEngine(const nlohmann::json &settings, const ModelEnv &env = {});

    uint32_t size() const override {
        return kWindowSize;
    }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    // A fault switch goes to every unit; true when one of them knows it.
    bool set_fault(const std::string &name, const nlohmann::json &value) override;

    SssCore &core() {
        return core_;
    }
    // The unit of that type, or null (test backdoor).
    template <typename T>
    T *unit() {
        for (auto &u : units_) {
            if (auto *t = dynamic_cast<T *>(u.get())) {
                return t;
            }
        }
        return nullptr;
    }

private:
    SssUnit *owner(uint32_t offset, uint32_t aes_ctrl) const;

    SssCore core_;
    nlohmann::json settings_;
    std::vector<std::unique_ptr<SssUnit>> units_;
    mutable SssUnit *last_owner_ = nullptr;
    // The fixed block of the last owner that has one.
    mutable SssUnit *block_owner_ = nullptr;
    mutable uint32_t block_lo_ = 0;
    mutable uint32_t block_len_ = 0;
};

}  // namespace sim::sss
