// The interface every register-level hardware model implements. A model is a register
// file with read and write hooks by offset into its region; an operation that a write
// starts finishes before the write returns unless a fault switch says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct Access {
    bool write = false;
    uint32_t offset = 0;
    uint32_t value = 0;  // the value written, or the value the read returned
};

// What a model is told about where it runs.
struct ModelEnv {
    std::string program;    // the program that maps the region
    uint32_t region = 0;    // the region number in that program
    std::string state_dir;  // the board's state directory (persistent models)
    std::string run_dir;    // the device's run directory
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    virtual uint32_t size() const = 0;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    virtual void reset() {}
    // Fault switches by name; false for a name the model does not know.
    virtual bool set_fault(const std::string &name, const nlohmann::json &value) {
        (void)name;
        (void)value;
        return false;
    }

    // Every register access in order, when logging is on (tests turn it on).
    void set_logging(bool on) {
        logging_ = on;
    }
    const std::vector<Access> &access_log() const {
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
    std::vector<Access> log_;
};

using ModelFactory = std::unique_ptr<DeviceModel> (*)(const nlohmann::json &settings,
                                                      const ModelEnv &env);

// Models register themselves by name; a board names the model of a region.
bool register_model(const char *name, ModelFactory factory);
ModelFactory find_model(const std::string &name);

#define SIM_REGISTER_MODEL(name, factory) \
    static const bool sim_model_registered_##factory = ::sim::register_model(name, factory)

}  // namespace sim
