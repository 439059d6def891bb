/*
 * Converts the bytes of an app_uuid to hex text and back, in array order with the high digit of
 * each byte first, so a parsed text prints again as itself, except that upper-case digits come
 * back in lower case.
 */
#include "platform/host/uuid_text.h"

#include <cstdint>

namespace host {
namespace internal {

std::string uuid_hex(const app_uuid &u) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : u.bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool uuid_from_hex(const std::string &hex, app_uuid *out) {
    if (hex.size() != 32) {
        return false;
    }
    app_uuid u{};
    for (size_t i = 0; i < 16; i++) {
        int v = 0;
        for (size_t j = 0; j < 2; j++) {
            char c = hex[2 * i + j];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) {
                return false;
            }
            // The first digit ends up in the high half: "a7" gives 0 * 16 + 10 = 10, then 10 * 16
            // + 7 = 167.
            v = v * 16 + d;
        }
        u.bytes[i] = static_cast<uint8_t>(v);
    }
    *out = u;
    return true;
}

}  // namespace internal
}  // namespace host
