// The base of every register-level hardware model: an I/O region of the host platform
// (platform/host/io_region.h) with a register file behind its read and write hooks. An
// operation that a write starts finishes before the write returns unless a fault switch
// says otherwise.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/host/io_region.h"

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
