// Register-level model of one camera IP block's register window, as irisgate sees it: a
// file of memory-like 32-bit registers (a write is stored, a read returns what is stored).
//
// Not modelled: what the protection registers do in the SoC (no bus filtering, no TrustZone
// checks on DMA), the blocks' functional registers, sub-word access, reset values other than
// those the settings give.
//
// Settings (board file, all optional):
//   "block":      one of the twelve blocks (CSI, PDP, IPP, DNS, ITSC, MCSC, SCSC, VRA, G3AA,
//                 GDC, TNR, TNR_ALIGN): gives the default size and name.
//   "size":       window size in bytes (default: the block's, else 65536); accesses outside
//                 it, or not word-aligned, read 0 and are dropped.
//   "init":       {"0xOFFSET": value, ...} register values at power-on.
//   "stuck":      {"0xOFFSET": value, ...} words that ignore writes and always read value
//                 (a word that does not read back, a window-enable word reading 0, 1 or
//                 anything else).
//   "access_log": a plain file name in the run directory. Every access is appended to it
//                 as one line "NAME W 0x%08x 0x%08x" or "NAME R 0x%08x 0x%08x" (offset,
//                 value written or read), flushed at once, so that another process can
//                 follow the accesses in order. NAME is "name" (default: the block, else
//                 the region number), so that several blocks may share one log.
// Fault switches (set_fault): "stuck" takes the same object as the setting and adds to it;
// "poke" {"0xOFFSET": value} stores values now (test backdoor).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/devices/device_model.h"

namespace sim {

class CameraBlockModel : public DeviceModel {
public:
    CameraBlockModel(const nlohmann::json &settings, const ModelEnv &env);
    ~CameraBlockModel() override;

    uint32_t size() const override {
        return size_;
    }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    bool set_fault(const std::string &name, const nlohmann::json &value) override;

    // Test backdoor: the stored value of a word, bypassing faults and the log.
    uint32_t peek(uint32_t offset) const;

private:
    bool in_range(uint32_t offset) const {
        return offset % 4 == 0 && offset <= size_ - 4;
    }
    void log_access(char kind, uint32_t offset, uint32_t value);

    uint32_t size_;
    std::string name_;
    std::vector<uint32_t> regs_;
    std::map<uint32_t, uint32_t> init_;
    std::map<uint32_t, uint32_t> stuck_;
    std::mutex mu_;
    FILE *log_file_ = nullptr;
};

// "0x1a0" / "416" -> 0x1a0; throws std::invalid_argument on anything else.
uint32_t parse_reg_offset(const std::string &text);

// The window size of a named camera block, 0 for an unknown name.
uint32_t camera_block_size(const std::string &block);

}  // namespace sim
