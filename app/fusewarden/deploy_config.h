// Device-type configuration of fusewarden: SoC values that are fixed per device type.
// The values here are those of the simulated device type; the factory image of the board
// (sim/boards/fusewarden/) is written to match them.
#pragma once

#include <cstdint>

// CRC-32 register (polynomial 0xEDB88320, initial value 0xFFFFFFFF, no final XOR) of the 32
// shadow bytes at 0x4000 on an untampered device.
extern const uint32_t kSocFuseCheckValue;

// Expected OTP word at bit 0x7c00 (fuse-condition entry 16): before provisioning
// (cm status bit 3 clear) and after it. They differ by the provision-done bits of the word.
extern const uint32_t kSocFuseConditionWordA;
extern const uint32_t kSocFuseConditionWordB;
