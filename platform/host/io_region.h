// What the host platform calls on an I/O region that a board backs with a device model.
// mmap of the region number maps size() bytes of it; every mmio_read32 / mmio_write32 in
// that window becomes one word access by offset, through the access log. Device models
// (sim/devices) implement this and register a factory by name; a board names the factory
// of each model region, and the platform builds the region from it at launch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

struct RegionAccess {
    bool write = false;
    uint32_t offset = 0;
    uint32_t value = 0;  // the value written, or the value the read returned
};

// What a region is told about where it runs.
struct IoRegionEnv {
    std::string program;    // the program that maps the region
    uint32_t region = 0;    // the region number in that program
    std::string state_dir;  // the board's state directory (persistent models)
    std::string run_dir;    // the device's run directory
    // Cuts the whole device's power at once, as a power loss would; never returns. Null
    // outside a device: a model then ends only its own process.
    void (*power_off)() = nullptr;
};

class IoRegion {
public:
    virtual ~IoRegion() = default;

    // Bytes the region spans: a map may not reach past it, an access past it does nothing.
    virtual uint32_t size() const = 0;
    // One 32-bit word at a byte offset into the region.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    // Fault switches by name; false for a name the region does not know.
    virtual bool set_fault(const std::string &name, const nlohmann::json &value) {
        (void)name;
        (void)value;
        return false;
    }

    // Every word access in order, when logging is on (tests turn it on).
    void set_logging(bool on) {
        logging_ = on;
    }
    const std::vector<RegionAccess> &access_log() const {
        return log_;
    }
    void clear_log() {
        log_.clear();
    }

    // Called by the platform around the hooks.
    uint32_t logged_read32(uint32_t offset) {
        uint32_t v = read32(offset);
        if (logging_) {
            log_.push_back({false, offset, v});
        }
        return v;
    }
    void logged_write32(uint32_t offset, uint32_t value) {
        if (logging_) {
            log_.push_back({true, offset, value});
        }
        write32(offset, value);
    }

private:
    bool logging_ = false;
    std::vector<RegionAccess> log_;
};

// Builds a region from the board's settings for it; null when the settings are refused.
using IoRegionFactory = std::unique_ptr<IoRegion> (*)(const nlohmann::json &settings,
                                                      const IoRegionEnv &env);

// Factories by the name a board gives; the first registration of a name wins.
bool register_region_model(const char *name, IoRegionFactory factory);
IoRegionFactory find_region_model(const std::string &name);

}  // namespace host
