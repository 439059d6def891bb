// The SSS engine model behind the driver in in-process vaultcore tests: one engine for the
// process, installed in the fake regions on first use (the driver maps it once).
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "sim/devices/sss/sss_engine.h"
#include "tests/vaultcore/fake_regions.h"

namespace velka_test {

inline sim::sss::SssEngine &sss_engine() {
    static std::shared_ptr<sim::sss::SssEngine> e = [] {
        auto eng = std::make_shared<sim::sss::SssEngine>(nlohmann::json::object());
        fake_regions::install_model(SSS_REGION_ENGINE, eng);
        fake_regions::install_memory(SSS_REGION_KM_CTX, std::vector<uint8_t>(4096));
        fake_regions::install_memory(SSS_REGION_FUSE_CORSEL_SPARE, std::vector<uint8_t>(4096));
        return eng;
    }();
    return *e;
}

}  // namespace velka_test
