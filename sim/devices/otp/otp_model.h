// Register-level model of the OTP controller (region "otp_sfr", 64 KB).
//
// Models: the command (0x110), control (0x114), address (0x118) and write-1-to-clear status
// (0x11c) registers; the opening / read / program / closing commands; the read-data
// registers 0x108 and 0x10c chosen by block (the other one reads a poison value); the state
// words 0x100 and 0xb008 (board settings); the shadow pages, rebuilt from the fuse array at
// power-on and on a reload (control bit 13, which reads 1 until the reload is done); the
// persistent fuse array (FuseStore), whose bits only go from 0 to 1 and where each
// programmed bit is durable before its done bit shows (a bit that could not be made durable
// reports "program failed", status bit 5).
//
// Shadow pages (byte offset <- OTP bits): 0x1000 (4 bytes) <- 0x400; 0x2000 (32) <- 0x1000;
// 0x4000 (32) <- 0x1400; 0x6000 (4) <- 0x3080; 0x8000 (28) <- 0x2420; 0xf000 (128) <- 0xc00
// (block 3, so 0xf004/0xf044 are words 0xc20/0xe20 and 0xf008/0xf048 words 0xc40/0xe40).
//
// Does not model: timing (an operation completes at once, or on the status read that a
// fault switch names), program voltages and retries, ECC, blocks 16 to 23 beyond refusing
// them (status bit 7), lock bits and the hardware meaning of the opening and closing
// commands, the state words' own behaviour (they hold what the board says), any register
// of the window other than those above.
//
// Settings: "state_dir" (optional): the directory of the fuse array, default the board's
// state directory; "factory": the factory image, read only by velka-otp-factory.
//
// Fault switches (board "faults" object or set_fault):
//   "<phase>_done_on_read": k   phase open|read|program|close: the completion bits show on
//                               the k-th status read after the command (0: never; default 1)
//   "reload_done_on_read": k    control bit 13 clears on the k-th read after the start
//                               (0: never; default 1)
//   "<phase>_error_bits": bits  status bits set when the phase completes (e.g. 0x20 | 0x80)
//   "<phase>_error_with_done": b  also set the done bit with the error bits (default false)
//   "program_applied_but_failed": b  a failing program still sets the bit
//   "state_word": v, "state2_word": v   the values of 0x100 and 0xb008
//   "crash_after_programs": n, "crash_mode": "after_sync"|"torn"|"before_write"
//                               kill this process (SIGKILL) during the n-th durable program
//   "power_cut_after_bytes": n  cut the power once n more bytes of fuse records are written:
//                               the record in progress keeps the bytes before the cut, and
//                               the whole device stops at once (outside a device, this
//                               process)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/devices/device_model.h"
#include "sim/devices/otp/fuse_store.h"

namespace sim::otp {

class OtpModel : public DeviceModel {
public:
    static constexpr uint32_t kSize = 0x10000;
    static constexpr uint32_t kPoison = 0xdeadbeef;

    // power_off: cuts the device's power (IoRegionEnv::power_off); null: ends this process.
    explicit OtpModel(std::unique_ptr<FuseStore> store, void (*power_off)() = nullptr);

    uint32_t size() const override {
        return kSize;
    }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    bool set_fault(const std::string &name, const nlohmann::json &value) override;

    // Test backdoor.
    FuseStore &fuses() {
        return *store_;
    }
    void rebuild_shadows();
    // Bits programmed through the command interface, in order.
    const std::vector<uint32_t> &programmed() const {
        return programmed_;
    }
    // Commands issued out of sequence (a read or program while not opened).
    uint32_t protocol_errors() const {
        return protocol_errors_;
    }

private:
    enum Phase { kOpen, kRead, kProgram, kClose, kPhases };
    struct PhaseFaults {
        uint32_t done_on_read = 1;
        uint32_t error_bits = 0;
        bool error_with_done = false;
    };

    void start_command(uint32_t cmd);
    void complete_later(Phase phase, uint32_t done_bit, bool refused);
    uint32_t read_status();
    bool do_program(uint32_t addr);
    void maybe_crash_before(uint64_t nth);

    std::unique_ptr<FuseStore> store_;
    void (*power_off_)();
    uint8_t shadow_[kSize] = {};
    uint32_t cmd_ = 0;
    uint32_t addr_ = 0;
    uint32_t status_ = 0;
    uint32_t ctrl_ = 0;
    uint32_t rdata_a_ = kPoison;
    uint32_t rdata_b_ = kPoison;
    uint32_t state_word_ = 0;
    uint32_t state2_word_ = 0;
    bool opened_ = false;

    // The completion pending on the status register.
    uint32_t pending_bits_ = 0;
    uint32_t pending_reads_ = 0;  // reads left before it shows; 0 with bits: never
    bool pending_never_ = false;
    uint32_t reload_reads_left_ = 0;
    bool reload_never_ = false;
    uint32_t reload_done_on_read_ = 1;

    PhaseFaults faults_[kPhases];
    bool applied_but_failed_ = false;
    uint64_t crash_after_ = 0;
    std::string crash_mode_ = "after_sync";
    uint64_t programs_ = 0;

    std::vector<uint32_t> programmed_;
    uint32_t protocol_errors_ = 0;
};

}  // namespace sim::otp
