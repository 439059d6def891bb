// The persistent fuse array of the simulated OTP controller.
//
// File "otp-fuses.bin" in the board's state directory: a 16-byte header (magic, version,
// CRC-32 of the factory image), the 4096-byte factory image, then one 8-byte record per
// programmed bit, appended and synced (fdatasync) before program() returns. Bits only go
// from 0 to 1: a record can only set a bit. On open the records are merged into the image;
// an incomplete or damaged last record (a write torn by a crash or a power cut) is cut off,
// damage anywhere else is an error. The file is locked (flock) by one owner at a time. A
// missing state directory or fuse file is an error: a fresh device only comes from
// write_factory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::otp {

constexpr uint32_t kFuseBits = 0x8000;
constexpr uint32_t kFuseBytes = kFuseBits / 8;
constexpr const char *kFuseFileName = "otp-fuses.bin";

using FuseImage = std::array<uint8_t, kFuseBytes>;

class FuseStore {
public:
    // Opens and recovers the array of state_dir; nullptr with *error on failure.
    static std::unique_ptr<FuseStore> open(const std::string &state_dir, std::string *error);
    // A store that lives in memory only (unit tests): the same rules, nothing persists.
    static std::unique_ptr<FuseStore> in_memory(const FuseImage &image);
    // Writes a fresh array with the factory image; refuses when one exists already.
    static bool write_factory(const std::string &state_dir, const FuseImage &image,
                              std::string *error);

    ~FuseStore();
    FuseStore(const FuseStore &) = delete;
    FuseStore &operator=(const FuseStore &) = delete;

    bool bit(uint32_t addr) const;
    uint32_t word(uint32_t word_addr) const;  // 32 bits from a multiple of 32
    const FuseImage &image() const {
        return bits_;
    }
    // Sets one bit, durable before it returns; false when it could not be made durable
    // (the bit then stays 0 in memory). Setting a bit that is already 1 is a no-op.
    bool program(uint32_t addr);
    // The records cut off during recovery (0 or 1).
    uint32_t cut_records() const {
        return cut_records_;
    }

    // Crash injection for tests: with a writer hook set, program() calls it in place of
    // the durable append (see OtpModel's crash switches).
    using AppendHook = bool (*)(int fd, uint64_t offset, const uint8_t *record, size_t len,
                                void *arg);
    void set_append_hook(AppendHook hook, void *arg) {
        hook_ = hook;
        hook_arg_ = arg;
    }

    // Power-cut injection for tests: once `after_bytes` more bytes of records have reached
    // the file, the record being written stops there (the bytes before the cut written,
    // none after) and power_off runs in place of the rest, as a power loss mid-write would.
    // power_off must not return.
    void set_power_cut(uint64_t after_bytes, void (*power_off)()) {
        cut_left_ = after_bytes;
        power_off_ = power_off;
    }

    static void encode_record(uint32_t addr, uint8_t out[8]);

private:
    FuseStore() = default;
    // Runs an armed power cut when it falls within the next record write.
    void cut_power_within(const uint8_t *rec, size_t len);

    FuseImage bits_{};
    int fd_ = -1;
    uint64_t end_ = 0;
    uint32_t cut_records_ = 0;
    AppendHook hook_ = nullptr;
    void *hook_arg_ = nullptr;
    uint64_t cut_left_ = 0;
    void (*power_off_)() = nullptr;
};

uint32_t crc32(const uint8_t *data, size_t len);

}  // namespace sim::otp
