// The base of every register-level hardware model: an I/O region of the host platform
// (platform/host/io_region.h) with a register file behind its read and write hooks. An
// operation that a write starts finishes before the write returns unless a fault switch
// says otherwise.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/host/io_region.h"
#include "sim/common/board_keys.h"

namespace sim {

using Access = host::RegionAccess;
using ModelEnv = host::IoRegionEnv;

class DeviceModel : public host::IoRegion {
public:
    // Back to the state after power-on (test backdoor).
    virtual void reset() {}
};

using ModelFactory = std::unique_ptr<DeviceModel> (*)(const nlohmann::json &settings,
                                                      const ModelEnv &env);

// Whether every key of a region's settings is one the model accepts (sim/common/board_keys.h);
// logs the refusal. The board loader checks the same before a device starts; a factory
// checks again for the models that tests create without a board.
inline bool model_settings_accepted(const char *model, const nlohmann::json &settings,
                                    const ModelEnv &env) {
    std::string error;
    if (check_model_settings(model, settings, "region " + std::to_string(env.region), &error)) {
        return true;
    }
    std::fprintf(stderr, "%s model: %s\n", model, error.c_str());
    return false;
}

// A model factory as the platform's region factory.
template <ModelFactory make>
std::unique_ptr<host::IoRegion> make_region(const nlohmann::json &settings, const ModelEnv &env) {
    return make(settings, env);
}

// Registers a model with the platform under the name boards give its regions.
#define SIM_REGISTER_MODEL(name, factory)              \
    static const bool sim_model_registered_##factory = \
        ::host::register_region_model(name, ::sim::make_region<factory>)

}  // namespace sim
