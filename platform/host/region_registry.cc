// The factories of device-model regions by name.
#include <map>
#include <mutex>

#include "platform/host/io_region.h"

namespace host {
namespace {

std::mutex &registry_mutex() {
    static std::mutex mu;
    return mu;
}

std::map<std::string, IoRegionFactory> &registry() {
    // Built on the first call, so registrations made from static initializers work whatever order
    // the source files are initialized in.
    static std::map<std::string, IoRegionFactory> factories;
    return factories;
}

}  // namespace

bool register_region_model(const char *name, IoRegionFactory factory) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    return registry().emplace(name, factory).second;
}

IoRegionFactory find_region_model(const std::string &name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(name);
    // An unknown name gives a null factory, which the caller must test for before calling it.
    return it != registry().end() ? it->second : nullptr;
}

}  // namespace host
