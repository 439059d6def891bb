// The registry of device models by name.
#include "sim/devices/device_model.h"

#include <map>
#include <mutex>

namespace sim {
namespace {

std::mutex &registry_mutex() {
    // A function-local static is built on the first call, so a registration that runs during
    // another file's static initialization finds the mutex ready.
    static std::mutex mu;
    return mu;
}

std::map<std::string, ModelFactory> &registry() {
    static std::map<std::string, ModelFactory> models;
    return models;
}

}  // namespace

bool register_model(const char *name, ModelFactory factory) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // The first factory under a name stays: a second registration changes nothing and returns
    // false.
    return registry().emplace(name, factory).second;
}

ModelFactory find_model(const std::string &name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(name);
    return it != registry().end() ? it->second : nullptr;
}

}  // namespace sim
