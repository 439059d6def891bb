/*
 * Turns the board's list of factory entries into a fuse image by ORing each entry into an array
 * that starts at zero. The work is done on a local image, so a bad entry leaves *out as it was.
 * Range errors and JSON errors are both thrown as exceptions and become false with a sentence in
 * one place.
 */
#include "sim/devices/otp/factory.h"

#include <stdexcept>

#include "sim/common/hex.h"

namespace sim::otp {

namespace {

uint64_t number(const nlohmann::json &v) {
    if (v.is_string()) {
        return std::stoull(v.get<std::string>(), nullptr, 0);
    }
    return v.get<uint64_t>();
}

// Bits count from the low end of each byte: address 10 is mask 0x04 in byte 1.
void set_bit(FuseImage *image, uint32_t addr) {
    (*image)[addr / 8] |= static_cast<uint8_t>(1u << (addr % 8));
}

}  // namespace

bool factory_image_from_settings(const nlohmann::json &factory, FuseImage *out,
                                 std::string *error) {
    FuseImage image{};
    try {
        for (const nlohmann::json &entry : factory) {
            // An entry with "bits" is finished here; its other keys are not looked at.
            if (entry.contains("bits")) {
                for (const nlohmann::json &b : entry.at("bits")) {
                    uint64_t addr = number(b);
                    // Checked at 64 bits, before the cast below could wrap a large address into
                    // range.
                    if (addr >= kFuseBits) {
                        throw std::runtime_error("bit address out of range");
                    }
                    set_bit(&image, static_cast<uint32_t>(addr));
                }
                continue;
            }
            uint64_t addr = number(entry.at("addr"));
            std::vector<uint8_t> bytes;
            if (entry.contains("words")) {
                for (const nlohmann::json &w : entry.at("words")) {
                    uint64_t v = number(w);
                    // Low byte first: 0x11223344 is stored as 44 33 22 11, the order in which
                    // FuseStore::word() reads it back.
                    for (int i = 0; i < 4; ++i) {
                        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
                    }
                }
            } else {
                if (!sim::from_hex(entry.at("hex").get<std::string>(), &bytes)) {
                    throw std::runtime_error("bad hex string");
                }
            }
            // addr counts bits while the size counts bytes: addr 64 with two words fills bytes 8
            // to 15.
            if (addr % 8 != 0 || addr / 8 + bytes.size() > kFuseBytes) {
                throw std::runtime_error("factory entry outside the array or not byte aligned");
            }
            for (size_t i = 0; i < bytes.size(); ++i) {
                image[addr / 8 + i] |= bytes[i];
            }
        }
    } catch (const std::exception &e) {
        *error = std::string("bad factory settings: ") + e.what();
        return false;
    }
    *out = image;
    return true;
}

}  // namespace sim::otp
