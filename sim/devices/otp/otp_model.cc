/*
 * Answers register reads and writes for a simulated fuse controller. A write to the command
 * register runs the operation at once against the fuse store, and complete_later parks the
 * resulting status bits until enough status reads have happened, so polling software sees a delay.
 * The shadow pages are a copy of fuse bytes taken at construction, on reset and when a reload
 * starts; a bit programmed in between shows through a read command but not yet in its page. Fault
 * switches change completions and register values, or end the process at a chosen point.
 */
#include "sim/devices/otp/otp_model.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/fusewarden/otp_mgr/dev/otp_regs.h"

namespace sim::otp {

namespace {

// offset is a byte position in the register window, first_bit a bit address in the fuse array.
// rebuild_shadows divides first_bit by 8, so it has to be a multiple of 8.
struct ShadowPage {
    uint32_t offset;
    uint32_t first_bit;
    uint32_t bytes;
};

// Each row must fit both arrays, as the copy checks no bounds. The last row takes image bytes
// 0x180 to 0x1ff (0xc00 / 8 = 0x180, 128 bytes) to 0xf000 to 0xf07f.
constexpr ShadowPage kShadowPages[] = {
    {OTP_SHADOW_SECURE_BOOT, 0x400, 4},  {OTP_SHADOW_SW_CUSTOM_CONFIG1, 0x1000, 32},
    {OTP_SHADOW_FUSE_CHECK, 0x1400, 32}, {OTP_SHADOW_S_AP, 0x3080, 4},
    {OTP_SHADOW_NS_AP, 0x2420, 28},      {0xf000, 0xc00, 128},
};

// Base 0 takes the radix from the prefix, so "0x20" and 32 give the same value; JSON itself has no
// hex numbers. Text that is no number, or another JSON type, throws, which set_fault turns into
// false.
uint64_t number(const nlohmann::json &v) {
    if (v.is_string()) {
        return std::stoull(v.get<std::string>(), nullptr, 0);
    }
    return v.get<uint64_t>();
}

bool hidden(uint32_t addr) {
    return addr >= OTP_HIDDEN_FIRST && addr < OTP_HIDDEN_END;
}

// Torn-write crash: half a record reaches the file, then the process dies.
bool torn_append(int fd, uint64_t offset, const uint8_t *record, size_t len, void *arg) {
    if (fd >= 0) {
        // An 8-byte record leaves its first 4 bytes at the end of the file, which the next open
        // has to recognise as torn and cut off.
        ssize_t n = pwrite(fd, record, len / 2, static_cast<off_t>(offset));
        (void)n;
        fdatasync(fd);
    }
    raise(SIGKILL);
    return false;
}

// A power cut in a process that is not on a device: the process is the device.
void end_this_process() {
    raise(SIGKILL);
}

}  // namespace

OtpModel::OtpModel(std::unique_ptr<FuseStore> store, void (*power_off)())
    : store_(std::move(store)), power_off_(power_off != nullptr ? power_off : end_this_process) {
    rebuild_shadows();
}

// Keeps the fuse store, the fault switches, the state words and the programs_ count, so
// "crash_after_programs" counts across resets. Bits programmed since the last rebuild become
// visible in the shadow pages here.
void OtpModel::reset() {
    cmd_ = 0;
    addr_ = 0;
    status_ = 0;
    ctrl_ = 0;
    opened_ = false;
    pending_bits_ = 0;
    pending_never_ = false;
    reload_reads_left_ = 0;
    reload_never_ = false;
    rdata_a_ = rdata_b_ = kPoison;
    rebuild_shadows();
}

void OtpModel::rebuild_shadows() {
    memset(shadow_, 0, sizeof(shadow_));
    for (const ShadowPage &page : kShadowPages) {
        memcpy(&shadow_[page.offset], &store_->image()[page.first_bit / 8], page.bytes);
    }
}

// Phase switches are matched by building each name from its phase, the others by their full name.
// A completion or reload already under way keeps the counts it started with; new values apply from
// the next command or reload.
bool OtpModel::set_fault(const std::string &name, const nlohmann::json &value) {
    // Same order as the Phase enum, because p indexes both this table and faults_.
    static const char *const kPhaseNames[kPhases] = {"open", "read", "program", "close"};
    try {
        for (int p = 0; p < kPhases; ++p) {
            const std::string phase = kPhaseNames[p];
            if (name == phase + "_done_on_read") {
                faults_[p].done_on_read = static_cast<uint32_t>(number(value));
                return true;
            }
            if (name == phase + "_error_bits") {
                faults_[p].error_bits = static_cast<uint32_t>(number(value));
                return true;
            }
            if (name == phase + "_error_with_done") {
                faults_[p].error_with_done = value.get<bool>();
                return true;
            }
        }
        if (name == "reload_done_on_read") {
            reload_done_on_read_ = static_cast<uint32_t>(number(value));
        } else if (name == "program_applied_but_failed") {
            applied_but_failed_ = value.get<bool>();
        } else if (name == "state_word") {
            state_word_ = static_cast<uint32_t>(number(value));
        } else if (name == "state2_word") {
            state2_word_ = static_cast<uint32_t>(number(value));
        } else if (name == "crash_after_programs") {
            crash_after_ = number(value);
        } else if (name == "crash_mode") {
            crash_mode_ = value.get<std::string>();
        } else if (name == "power_cut_after_bytes") {
            store_->set_power_cut(number(value), power_off_);
        } else {
            return false;
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Counts down before testing: with done_on_read 3, two reads return the old status and the third
// includes the new bits. Bits that have shown stay until software writes 1 to them.
uint32_t OtpModel::read_status() {
    if (pending_bits_ != 0 && !pending_never_) {
        if (pending_reads_ > 0) {
            --pending_reads_;
        }
        if (pending_reads_ == 0) {
            status_ |= pending_bits_;
            pending_bits_ = 0;
        }
    }
    return status_;
}

// A refusal outranks the fault switches, and error bits replace the done bit unless
// error_with_done is set: error_bits 0x20 alone gives 0x20 and no done bit. The read count applies
// in every case. A completion still waiting from an earlier command is overwritten.
void OtpModel::complete_later(Phase phase, uint32_t done_bit, bool refused) {
    const PhaseFaults &f = faults_[phase];
    uint32_t bits = done_bit;
    if (refused) {
        bits = OTP_ST_SECURE_FAIL;
    } else if (f.error_bits != 0) {
        bits = f.error_bits | (f.error_with_done ? done_bit : 0);
    }
    pending_bits_ = bits;
    pending_never_ = f.done_on_read == 0;
    pending_reads_ = f.done_on_read;
}

bool OtpModel::do_program(uint32_t addr) {
    // A bit that is already 1 counts as programmed but writes no record, so it does not advance
    // the crash counter.
    if (store_->bit(addr)) {
        programmed_.push_back(addr);
        return true;
    }
    ++programs_;
    bool crash_now = crash_after_ != 0 && programs_ == crash_after_;
    if (crash_now && crash_mode_ == "before_write") {
        raise(SIGKILL);
    }
    if (crash_now && crash_mode_ == "torn") {
        // The hook takes the place of the append inside program(), so the process dies there with
        // half a record written.
        store_->set_append_hook(torn_append, nullptr);
    }
    bool durable = store_->program(addr);
    if (crash_now) {
        raise(SIGKILL);  // after_sync: durable, but never reported done
    }
    if (!durable) {
        fprintf(stderr, "otp model: programming bit 0x%x could not be made durable\n", addr);
        return false;
    }
    programmed_.push_back(addr);
    return true;
}

void OtpModel::start_command(uint32_t cmd) {
    cmd_ = cmd;
    switch (cmd) {
        case OTP_CMD_IDLE:
            // Drops a completion that has not shown yet; bits already in status_ stay.
            pending_bits_ = 0;
            return;
        case OTP_CMD_OPEN:
            opened_ = true;
            complete_later(kOpen, OTP_ST_OPEN_DONE, false);
            return;
        case OTP_CMD_CLOSE:
            opened_ = false;
            complete_later(kClose, OTP_ST_CLOSE_DONE, false);
            return;
        case OTP_CMD_READ: {
            uint32_t addr = addr_;
            bool refused = !opened_ || addr >= OTP_BITS || addr % 32 != 0 || hidden(addr);
            // Only a missing open counts as a protocol error; a bad address is just refused.
            if (!opened_) {
                ++protocol_errors_;
            }
            if (!refused) {
                uint32_t block = addr / OTP_BLOCK_BITS;
                // Bit n of the mask says whether block n answers in register A. The other register
                // gets the poison value, so software that picks the wrong one notices. A refused
                // read leaves both as they were.
                bool in_a = ((OTP_RDATA_A_BLOCKS >> block) & 1u) != 0;
                rdata_a_ = in_a ? store_->word(addr) : kPoison;
                rdata_b_ = in_a ? kPoison : store_->word(addr);
            }
            complete_later(kRead, OTP_ST_READ_DONE, refused);
            return;
        }
        case OTP_CMD_PROGRAM: {
            uint32_t addr = addr_ & ~OTP_ADDR_PROGRAM;
            bool refused =
                !opened_ || (addr_ & OTP_ADDR_PROGRAM) == 0 || addr >= OTP_BITS || hidden(addr);
            if (!opened_ || (addr_ & OTP_ADDR_PROGRAM) == 0) {
                ++protocol_errors_;
            }
            bool fails = faults_[kProgram].error_bits != 0;
            bool durable = true;
            // With error bits set the fuse stays untouched, unless "program_applied_but_failed"
            // asks for a bit that is set although the command reports an error.
            if (!refused && (!fails || applied_but_failed_)) {
                durable = do_program(addr);
            }
            complete_later(kProgram, OTP_ST_PROGRAM_DONE, refused);
            // Has to follow complete_later, which would overwrite the bits; the read count set
            // there still decides when the failure shows.
            if (!durable) {
                // Never report a bit done that a crash could lose.
                pending_bits_ = OTP_ST_PROGRAM_FAIL;
            }
            return;
        }
        default:
            ++protocol_errors_;
            return;
    }
}

uint32_t OtpModel::read32(uint32_t offset) {
    // Also bounds the shadow copy below: the highest offset let through is 0xfffc, whose 4 bytes
    // just fit.
    if (offset % 4 != 0 || offset >= kSize) {
        return 0;
    }
    switch (offset) {
        case OTP_REG_STATE:
            return state_word_;
        case OTP_REG_STATE2:
            return state2_word_;
        case OTP_REG_RDATA_A:
            return rdata_a_;
        case OTP_REG_RDATA_B:
            return rdata_b_;
        case OTP_REG_CMD:
            return cmd_;
        case OTP_REG_ADDR:
            return addr_;
        case OTP_REG_STATUS:
            return read_status();
        case OTP_REG_CTRL: {
            if ((ctrl_ & OTP_CTRL_RELOAD) != 0 && !reload_never_) {
                if (reload_reads_left_ > 0) {
                    --reload_reads_left_;
                }
                if (reload_reads_left_ == 0) {
                    ctrl_ &= ~OTP_CTRL_RELOAD;
                    return ctrl_;
                }
            }
            return ctrl_;
        }
        default: {
            uint32_t v = 0;
            memcpy(&v, &shadow_[offset], sizeof(v));
            return v;
        }
    }
}

void OtpModel::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case OTP_REG_CMD:
            start_command(value);
            return;
        case OTP_REG_ADDR:
            addr_ = value;
            return;
        case OTP_REG_STATUS:
            status_ &= ~value;
            return;
        case OTP_REG_CTRL:
            // Only a change from 0 to 1 starts a reload; writing the bit again while it runs does
            // not restart the count. The pages are fresh from the start, before the bit clears.
            if ((value & OTP_CTRL_RELOAD) != 0 && (ctrl_ & OTP_CTRL_RELOAD) == 0) {
                rebuild_shadows();
                reload_never_ = reload_done_on_read_ == 0;
                reload_reads_left_ = reload_done_on_read_;
            }
            // The OR keeps a running reload's bit set even when the write has it clear, so
            // software cannot end the reload itself.
            ctrl_ = value | (ctrl_ & OTP_CTRL_RELOAD);
            return;
        default:
            return;  // read-only or unmodelled
    }
}

namespace {

std::unique_ptr<DeviceModel> make_otp_model(const nlohmann::json &settings, const ModelEnv &env) {
    if (!model_settings_accepted("otp", settings, env)) {
        return nullptr;
    }
    std::string error;
    // "state_dir" places the fuse array elsewhere than the board's state directory (tests
    // keep one array across several boots this way).
    const std::string dir = settings.value("state_dir", env.state_dir);
    std::unique_ptr<FuseStore> store = FuseStore::open(dir, &error);
    if (!store) {
        fprintf(stderr, "otp model: %s\n", error.c_str());
        return nullptr;
    }
    if (store->cut_records() != 0) {
        fprintf(stderr, "otp model: cut a torn record off the fuse journal\n");
    }
    auto model = std::make_unique<OtpModel>(std::move(store), env.power_off);
    if (settings.contains("faults")) {
        for (const auto &[name, value] : settings.at("faults").items()) {
            // An unknown name or a bad value fails the whole model, so a typing error in a board
            // file cannot quietly run a test without its fault.
            if (!model->set_fault(name, value)) {
                fprintf(stderr, "otp model: unknown fault switch %s\n", name.c_str());
                return nullptr;
            }
        }
    }
    return model;
}

}  // namespace

SIM_REGISTER_MODEL("otp", make_otp_model);

}  // namespace sim::otp
