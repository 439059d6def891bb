/*
 * Backs a register window with an array of 32-bit words filled from the board's settings. The
 * constructor settles size and name, parses the offset maps, opens a log if one is asked for, and
 * ends with reset(), which fills the array. Stuck words live in a map of their own that read32()
 * consults before the array. Reads, writes, fault switches and reset() hold one mutex, so the
 * log's lines follow the order in which this block's accesses took effect.
 */
#include "sim/devices/camera/camera_block.h"

#include <stdexcept>

namespace sim {

uint32_t parse_reg_offset(const std::string &text) {
    size_t used = 0;
    // Base 0 lets the prefix choose: "0x1a0" is hex and "416" decimal, both 0x1a0. stoul stops at
    // the first character that doesn't fit, so used shows whether text was left over, as in
    // "12zz", where used is 2.
    unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > 0xffffffffUL) {
        throw std::invalid_argument("bad register offset: " + text);
    }
    return static_cast<uint32_t>(v);
}

uint32_t camera_block_size(const std::string &block) {
    static const std::map<std::string, uint32_t> sizes = {
        {"CSI", 64 * 1024},  {"PDP", 192 * 1024}, {"IPP", 192 * 1024}, {"DNS", 64 * 1024},
        {"ITSC", 64 * 1024}, {"MCSC", 64 * 1024}, {"SCSC", 64 * 1024}, {"VRA", 64 * 1024},
        {"G3AA", 64 * 1024}, {"GDC", 256 * 1024}, {"TNR", 64 * 1024},  {"TNR_ALIGN", 64 * 1024},
    };
    auto it = sizes.find(block);
    return it == sizes.end() ? 0 : it->second;
}

// Runs even when the settings give "size", because its result is the fallback argument of value().
// An unknown block name is therefore refused whatever the size.
static uint32_t default_size(const nlohmann::json &settings) {
    if (!settings.contains("block")) {
        return 65536;
    }
    uint32_t size = camera_block_size(settings["block"].get<std::string>());
    if (size == 0) {
        throw std::invalid_argument("camera_block: unknown block");
    }
    return size;
}

static std::string default_name(const nlohmann::json &settings, const ModelEnv &env) {
    return settings.contains("block") ? settings["block"].get<std::string>()
                                      : std::to_string(env.region);
}

static void add_words(const nlohmann::json &obj, std::map<uint32_t, uint32_t> &out) {
    if (!obj.is_object()) {
        throw std::invalid_argument("camera_block: expected {\"0xOFFSET\": value}");
    }
    for (const auto &[key, value] : obj.items()) {
        out[parse_reg_offset(key)] = value.get<uint32_t>();
    }
}

CameraBlockModel::CameraBlockModel(const nlohmann::json &settings, const ModelEnv &env)
    : size_(settings.value("size", default_size(settings))),
      name_(settings.value("name", default_name(settings, env))) {
    // in_range() computes size_ - 4, which would wrap around for a smaller window. A multiple of 4
    // makes the last word whole: 65536 bytes give 16384 words, the last at offset 65532.
    if (size_ < 4 || size_ % 4 != 0) {
        throw std::invalid_argument("camera_block: bad size");
    }
    if (settings.contains("init")) {
        add_words(settings["init"], init_);
    }
    if (settings.contains("stuck")) {
        add_words(settings["stuck"], stuck_);
    }
    if (settings.contains("access_log")) {
        std::string name = settings["access_log"].get<std::string>();
        // Refusing a slash keeps the log directly inside run_dir.
        if (name.empty() || name.find('/') != std::string::npos) {
            throw std::invalid_argument("camera_block: access_log must be a plain file name");
        }
        std::string path = env.run_dir + "/" + name;
        // Append mode lets several blocks, each with its own handle, add to one log without
        // overwriting each other's lines.
        log_file_ = std::fopen(path.c_str(), "a");
        if (log_file_ == nullptr) {
            throw std::runtime_error("camera_block: can't open " + path);
        }
    }
    // Must come after size_ and init_ are final, since it sizes and fills regs_ from them.
    reset();
}

CameraBlockModel::~CameraBlockModel() {
    if (log_file_ != nullptr) {
        std::fclose(log_file_);
    }
}

// Restores the power-on values but leaves stuck_ alone, so faults added through set_fault()
// outlast a reset. Init offsets outside the window are skipped here, not refused.
void CameraBlockModel::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    regs_.assign(size_ / 4, 0);
    for (const auto &[offset, value] : init_) {
        if (in_range(offset)) {
            regs_[offset / 4] = value;
        }
    }
}

void CameraBlockModel::log_access(char kind, uint32_t offset, uint32_t value) {
    if (log_file_ == nullptr) {
        return;
    }
    std::fprintf(log_file_, "%s %c 0x%08x 0x%08x\n", name_.c_str(), kind, offset, value);
    std::fflush(log_file_);
}

uint32_t CameraBlockModel::read32(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t value = 0;
    // The stuck map comes first, without a range check, so a stuck offset reads its value even
    // where the window has no word.
    if (auto it = stuck_.find(offset); it != stuck_.end()) {
        value = it->second;
    } else if (in_range(offset)) {
        value = regs_[offset / 4];
    }
    log_access('R', offset, value);
    return value;
}

void CameraBlockModel::write32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the range check, so dropped writes show up too. A write to a stuck word still
    // lands in regs_, where peek() sees it while read32() goes on returning the stuck value.
    log_access('W', offset, value);
    if (in_range(offset)) {
        regs_[offset / 4] = value;
    }
}

uint32_t CameraBlockModel::peek(uint32_t offset) const {
    return in_range(offset) ? regs_[offset / 4] : 0;
}

bool CameraBlockModel::set_fault(const std::string &name, const nlohmann::json &value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "stuck") {
        add_words(value, stuck_);
        return true;
    }
    if (name == "poke") {
        // Parsed into a separate map first, so that a malformed entry throws before any register
        // has changed.
        std::map<uint32_t, uint32_t> words;
        add_words(value, words);
        for (const auto &[offset, v] : words) {
            if (in_range(offset)) {
                regs_[offset / 4] = v;
            }
        }
        return true;
    }
    return false;
}

}  // namespace sim
