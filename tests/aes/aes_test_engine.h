// Test fixture helper: the engine register window (region 24) backed by the AES unit model,
// installed once per process (the driver maps it once) and reset for each test.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/host_regions.h"
#include "sim/devices/device_model.h"
#include "sim/devices/sss/aes_unit.h"

uintptr_t sss_engine_base(void);

namespace aes_test {

class Engine : public sim::DeviceModel {
public:
    uint32_t size() const override {
        return 0x10000;
    }
    uint32_t read32(uint32_t offset) override {
        return sim::sss::AesUnit::owns(offset) ? unit_.read32(offset) : 0;
    }
    void write32(uint32_t offset, uint32_t value) override {
        if (sim::sss::AesUnit::owns(offset)) {
            unit_.write32(offset, value);
        }
    }
    void reset() override {
        unit_.reset();
        set_logging(false);
        clear_log();
    }
    bool set_fault(const std::string &name, const nlohmann::json &value) override {
        return unit_.set_fault(name, value);
    }
    sim::sss::AesUnit &unit() {
        return unit_;
    }
    const std::vector<uint8_t> &last_table() const {
        return unit_.last_table();
    }

private:
    sim::sss::AesUnit unit_;
};

inline std::shared_ptr<Engine> install_engine() {
    static std::shared_ptr<Engine> engine = [] {
        auto e = std::make_shared<Engine>();
        host::install_model_region(24, e);
        return e;
    }();
    engine->reset();
    sss_engine_base();
    return engine;
}

inline void remove_engine() {}

// Whether any live DMA mapping still covers the byte at p.
inline bool dma_mapped(const void *p) {
    return host::dma_translate((uintptr_t)p, 1, false) != nullptr ||
           host::dma_translate((uintptr_t)p, 1, true) != nullptr;
}

}  // namespace aes_test
