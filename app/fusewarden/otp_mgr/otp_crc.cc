#include "app/fusewarden/otp_mgr/otp_crc.h"

uint32_t otp_crc32_update(uint32_t crc, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

uint32_t otp_crc32(const uint8_t *data, size_t len) {
    return otp_crc32_update(0xffffffffu, data, len) ^ 0xffffffffu;
}
