// The engine brought up in this process, for unit tests, fuzz targets and benchmarks: the
// SSS engine model at region 24, the key-manager context words at 25 and zeroed spare fuse
// rows at 23, in the fake regions (platform/vipc/fake_regions.h), and the driver brought up
// on them once per process (it maps them once). get() resets the model for each user.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "platform/vipc/fake_regions.h"
#include "sim/devices/sss/aes_unit.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "sim/devices/sss/sss_engine.h"

namespace sss_test {

// The two root-key context words of region 25.
inline constexpr uint32_t kCtxWord0 = 0x1234abcd;
inline constexpr uint32_t kCtxWord1 = 0x0badf00d;

// The engine's three regions, for a test of the bring-up itself; Engine::get() does this
// and the bring-up.
inline void install_engine_regions(std::shared_ptr<sim::sss::SssEngine> model) {
    host::install_model_region(SSS_REGION_ENGINE, std::move(model));
    std::vector<uint8_t> ctx(SSS_REGION_KM_CTX_SIZE, 0);
    memcpy(ctx.data() + SSS_KM_CTX_WORD0, &kCtxWord0, 4);
    memcpy(ctx.data() + SSS_KM_CTX_WORD1, &kCtxWord1, 4);
    host::install_memory_region(SSS_REGION_KM_CTX, ctx, true);
    host::install_memory_region(SSS_REGION_FUSE_CORSEL_SPARE,
                                std::vector<uint8_t>(SSS_REGION_FUSE_CORSEL_SPARE_SIZE, 0), true);
}

// The black key under which the engine imports red_key with these context words.
inline sim::sss::BlackKey wrap(const std::array<uint8_t, 32> &red_key) {
    return sim::sss::sss_wrap_black_key(sim::sss::sss_hardware_key_from_settings({}), kCtxWord0,
                                        kCtxWord1, red_key);
}

class Engine {
public:
    sim::sss::SssEngine &model() {
        return *model_;
    }
    sim::sss::AesUnit &aes() {
        return *model_->unit<sim::sss::AesUnit>();
    }
    sim::sss::KeyManagerUnit &keymgr() {
        return *model_->unit<sim::sss::KeyManagerUnit>();
    }
    uint32_t read32(uint32_t offset) {
        return model_->read32(offset);
    }
    sim::sss::BlackKey wrap(const std::array<uint8_t, 32> &red_key) {
        return sss_test::wrap(red_key);
    }
    // What the driver's bring-up returned.
    int init_status() const {
        return init_status_;
    }

    // The engine, brought up on its first use; its model reset, logging off.
    static Engine &get() {
        static Engine engine;
        engine.model_->reset();
        engine.model_->set_logging(false);
        engine.model_->clear_log();
        return engine;
    }

private:
    Engine() : model_(std::make_shared<sim::sss::SssEngine>(nlohmann::json::object())) {
        install_engine_regions(model_);
        init_status_ = sss_init();
    }

    std::shared_ptr<sim::sss::SssEngine> model_;
    int init_status_ = 0;
};

}  // namespace sss_test
