// Hex text of byte strings, as board files, records and tools write them. Inline, so that
// the models' object files that tests link directly need nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits per byte, either case. False, with *out untouched, for an odd length or any
// other character.
inline bool from_hex(std::string_view text, std::vector<uint8_t> *out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit_value(text[i]);
        int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    *out = std::move(bytes);
    return true;
}

// Two lower-case digits per byte.
inline std::string to_hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

inline std::string to_hex(const std::vector<uint8_t> &bytes) {
    return to_hex(bytes.data(), bytes.size());
}

}  // namespace sim
