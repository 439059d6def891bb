// Read-only variant of the OTP driver for the mock OTP manager: reads reach the controller,
// programming succeeds without touching anything.
#define LOG_TAG "dev/otp/otp_ro"

#include <velka/log.h>

#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"

namespace {

int otp_ro_read_bit(uint32_t bit_addr, uint32_t *out) {
    int rc = otp_hw_ops.otp_read_bit(bit_addr, out);
    if (rc != 0) {
        VLOG("otp_hw::otp_read_bit error (%d)\n", rc);
    }
    return rc;
}

int otp_ro_read_words(uint32_t bit_addr, uint32_t *out, uint32_t count) {
    int rc = otp_hw_ops.otp_read_words(bit_addr, out, count);
    if (rc != 0) {
        VLOG("otp_hw::otp_read_words error (%d)\n", rc);
    }
    return rc;
}

int otp_ro_program_bit(uint32_t bit_addr) {
    return 0;
}

int otp_ro_program_bits(uint32_t bit_addr, const uint32_t *data, uint32_t count) {
    return 0;
}

}  // namespace

const otp_dev_ops otp_ro_ops = {
    otp_ro_read_bit,
    otp_ro_read_words,
    otp_ro_program_bit,
    otp_ro_program_bits,
};
