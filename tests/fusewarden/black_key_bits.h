// A black-key write as the tests see it: the checksum its request carries and the fuse bits
// it programs, shared by the OTP logic, fuse-store and system tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The request's CRC-32 over the 32 key bytes and then the 16 aux bytes, from zlib (not the
// code under test).
inline uint32_t black_key_crc(const uint8_t *key, const uint8_t *aux) {
    uint8_t buf[48];
    memcpy(buf, key, 32);
    memcpy(buf + 32, aux, 16);
    return static_cast<uint32_t>(crc32(0, buf, sizeof(buf)));
}

// A sample key and aux with about half their bits set, for the black-key write tests.
inline void sample_black_key(uint8_t *key, uint8_t *aux) {
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0x3b * i + 7);
    }
    for (int i = 0; i < 16; ++i) {
        aux[i] = static_cast<uint8_t>(0x95 * i + 1);
    }
}

// The bits in the order they are programmed: the 256 key bits at 0x2d00, then the 128 aux
// bits at 0xc80 and again at 0xe80; only the bits that are 1.
inline std::vector<uint32_t> black_key_sequence(const uint8_t *key, const uint8_t *aux) {
    std::vector<uint32_t> seq;
    for (uint32_t i = 0; i < 256; ++i) {
        if ((key[i / 8] >> (i % 8)) & 1) {
            seq.push_back(0x2d00 + i);
        }
    }
    for (uint32_t base : {0xc80u, 0xe80u}) {
        for (uint32_t i = 0; i < 128; ++i) {
            if ((aux[i / 8] >> (i % 8)) & 1) {
                seq.push_back(base + i);
            }
        }
    }
    return seq;
}
