// Byte-string helpers for tests that build requests and read replies: little-endian
// words, concatenation, hex text and client uuids.
#pragma once

#include <velka/types.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace velka_test {

using Bytes = std::vector<uint8_t>;

// The words, each little-endian.
inline Bytes u32s(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; i++) {
            out.push_back((uint8_t)(w >> (8 * i)));
        }
    }
    return out;
}

// The little-endian word at off (the caller checks the length).
inline uint32_t word_at(const Bytes &b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

inline Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two hex digits per byte, no separators (test vectors).
inline Bytes hex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Two lower-case hex digits per byte, no separators.
inline std::string to_hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// The first n bytes of a uuid.
inline Bytes uuid_bytes(const app_uuid &u, size_t n = 16) {
    return Bytes(u.bytes, u.bytes + n);
}

}  // namespace velka_test
