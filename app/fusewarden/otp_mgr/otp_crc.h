// CRC-32 with the reflected polynomial 0xEDB88320, as the black-key write and the SoC
// fuse-condition check compute it.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC register after data, from the given start value (no final XOR).
uint32_t otp_crc32_update(uint32_t crc, const uint8_t *data, size_t len);
// The standard CRC-32 (initial value and final XOR 0xFFFFFFFF).
uint32_t otp_crc32(const uint8_t *data, size_t len);
