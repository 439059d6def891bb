// smc_read_response: one reply of the kernel SMC service, the four result registers
// followed by the service's status.
#define LOG_TAG "smc"

#include <velka/log.h>
#include <velka/smc.h>

#include <cstring>

#include "platform/rt/reply.h"

namespace {

constexpr size_t kStatusOffset = sizeof(smc_msg);
// A struct of four u64 and an int32_t would usually be padded to 40 bytes, so the reply is
// received as raw bytes and its parts are copied out.
constexpr size_t kReplySize = sizeof(smc_msg) + sizeof(int32_t);  // 36, no padding
static_assert(sizeof(smc_msg) == 32, "four u64 registers");

}  // namespace

int smc_read_response(handle_t chan, smc_msg *out) {
    if (out == nullptr) {
        return ERR_BAD_ARGS;
    }
    pending_msg_info info = {};
    int rc = velka_rt::wait_reply(chan, &info);
    if (rc < 0) {
        return rc;
    }
    if (info.len != kReplySize) {
        VLOG("reply of %d bytes\n", static_cast<int>(info.len));
        // Without this the refused message would stay queued and the next call would get it again.
        velka_rt::drop_reply(chan, info);
        return ERR_BAD_LEN;
    }
    uint8_t raw[kReplySize];
    rc = velka_rt::read_whole_reply(chan, info, raw);
    if (rc < 0) {
        return rc;
    }
    std::memcpy(out, raw, sizeof(smc_msg));
    int32_t status = 0;
    std::memcpy(&status, raw + kStatusOffset, sizeof(status));
    // *out is already filled here, even when a nonzero status is returned; status 0 becomes 32.
    return status != 0 ? status : static_cast<int>(sizeof(smc_msg));
}
