// Test fixture helper: the engine's I/O regions in this process (region 24 backed by the
// SSS engine model, the key-manager context region 25 and the spare fuse region 23 as
// memory) and the driver brought up on them, once per process (the driver maps them once);
// the model is reset for each test.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/crypto/sss/sss_regs.h"
#include "platform/host/host_regions.h"
#include "sim/devices/sss/aes_unit.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "sim/devices/sss/sss_engine.h"
#include "tests/vaultcore/fake_regions.h"

namespace aes_test {

// The two root-key context words of region 25 in these tests.
inline constexpr uint32_t kCtxWord0 = 0x1234abcd;
inline constexpr uint32_t kCtxWord1 = 0x0badf00d;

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
    // The black key under which the engine imports red_key in these tests.
    sim::sss::BlackKey wrap(const std::array<uint8_t, 32> &red_key) {
        return sim::sss::sss_wrap_black_key(sim::sss::sss_hardware_key_from_settings({}), kCtxWord0,
                                            kCtxWord1, red_key);
    }

    static Engine &get() {
        static Engine engine;
        engine.model_->reset();
        engine.model_->set_logging(false);
        engine.model_->clear_log();
        return engine;
    }

private:
    Engine() : model_(std::make_shared<sim::sss::SssEngine>(nlohmann::json::object())) {
        fake_regions::install_model(SSS_REGION_ENGINE, model_);
        std::vector<uint8_t> ctx(SSS_REGION_KM_CTX_SIZE, 0);
        memcpy(ctx.data() + SSS_KM_CTX_WORD0, &kCtxWord0, 4);
        memcpy(ctx.data() + SSS_KM_CTX_WORD1, &kCtxWord1, 4);
        fake_regions::install_memory(SSS_REGION_KM_CTX, ctx);
        fake_regions::install_memory(SSS_REGION_FUSE_CORSEL_SPARE,
                                     std::vector<uint8_t>(SSS_REGION_FUSE_CORSEL_SPARE_SIZE, 0));
        sss_init();
    }

    std::shared_ptr<sim::sss::SssEngine> model_;
};

// Whether any live DMA mapping still covers the byte at p.
inline bool dma_mapped(const void *p) {
    return host::dma_translate((uintptr_t)p, 1, false) != nullptr ||
           host::dma_translate((uintptr_t)p, 1, true) != nullptr;
}

}  // namespace aes_test
