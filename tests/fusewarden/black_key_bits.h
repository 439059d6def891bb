// The fuse bits a black-key write programs, shared by the fuse-store and the system tests
// that crash in the middle of one.
#pragma once

#include <cstdint>
#include <vector>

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
