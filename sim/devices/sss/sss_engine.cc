#include "sim/devices/sss/sss_engine.h"

#include <algorithm>
#include <cstring>

namespace sim::sss {

namespace {

std::map<std::string, SssUnitFactory> &unit_registry() {
    static std::map<std::string, SssUnitFactory> registry;
    return registry;
}

std::unique_ptr<DeviceModel> make_sss_engine(const nlohmann::json &settings, const ModelEnv &env) {
    if (!model_settings_accepted("sss", settings, env)) {
        return nullptr;
    }
    return std::make_unique<SssEngine>(settings, env);
}

}  // namespace

SIM_REGISTER_MODEL("sss", make_sss_engine);

bool register_sss_unit(const char *name, SssUnitFactory factory) {
    unit_registry()[name] = factory;
    return true;
}

std::vector<uint8_t> SssCore::reg_bytes(uint32_t offset, size_t n) const {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = reg(offset + (uint32_t)i);
        memcpy(out.data() + i, &w, std::min<size_t>(4, n - i));
    }
    return out;
}

void SssCore::set_reg_bytes(uint32_t offset, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = 0;
        memcpy(&w, bytes + i, std::min<size_t>(4, n - i));
        set_reg(offset + (uint32_t)i, w);
    }
}

SssEngine::SssEngine(const nlohmann::json &settings, const ModelEnv &env)
    : settings_(settings.is_object() ? settings : nlohmann::json::object()) {
    core_.env = env;
    for (auto &[name, factory] : unit_registry()) {
        units_.push_back(factory(core_, settings_));
    }
    if (settings_.contains("faults") && settings_["faults"].is_object()) {
        for (auto &[name, value] : settings_["faults"].items()) {
            set_fault(name, value);
        }
    }
}

SssUnit *SssEngine::owner(uint32_t offset, uint32_t aes_ctrl) const {
    // A driver's accesses come in runs to one unit: first the last fixed block, then the unit
    // of the last access (for one control word the units' offsets are disjoint, so it is the
    // owner whenever it claims the offset), then every unit.
    if (offset - block_lo_ < block_len_) {
        return block_owner_;
    }
    if (last_owner_ != nullptr && last_owner_->owns(offset, aes_ctrl)) {
        return last_owner_;
    }
    for (auto &u : units_) {
        if (u->owns(offset, aes_ctrl)) {
            last_owner_ = u.get();
            uint32_t lo = 0, hi = 0;
            if (u->fixed_block(offset, &lo, &hi)) {
                block_owner_ = u.get();
                block_lo_ = lo;
                block_len_ = hi - lo;
            }
            return last_owner_;
        }
    }
    return nullptr;
}

uint32_t SssEngine::read32(uint32_t offset) {
    offset &= ~3u;
    if (offset >= kWindowSize) {
        return 0;
    }
    SssUnit *u = owner(offset, core_.reg(kAesCtrl));
    return u ? u->read32(offset) : core_.reg(offset);
}

void SssEngine::write32(uint32_t offset, uint32_t value) {
    offset &= ~3u;
    if (offset >= kWindowSize) {
        return;
    }
    uint32_t ctrl = offset == kAesCtrl ? value : core_.reg(kAesCtrl);
    SssUnit *u = owner(offset, ctrl);
    if (u) {
        u->write32(offset, value);
    } else {
        core_.set_reg(offset, value);
    }
}

void SssEngine::reset() {
    ModelEnv env = core_.env;
    core_ = SssCore{};
    core_.env = env;
    for (auto &u : units_) {
        u->reset();
    }
}

bool SssEngine::set_fault(const std::string &name, const nlohmann::json &value) {
    bool known = false;
    for (auto &u : units_) {
        known = u->set_fault(name, value) || known;
    }
    return known;
}

}  // namespace sim::sss
