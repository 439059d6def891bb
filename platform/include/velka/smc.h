// Client routine of the kernel SMC service "com.corvale.velka.kernel.smc".
// Wire: a request is one smc_msg (32 bytes: the call's four u64 argument registers);
// a reply is one smc_msg (four u64 result registers) followed by the service's i32
// status, 36 bytes in all.
#pragma once

#include <velka/types.h>

// The service's port: its clients and the simulated service share this one name.
#define SMC_PORT "com.corvale.velka.kernel.smc"

struct smc_msg {
    uint64_t params[4];
};

// Reads one reply: 32 on success, a negative IPC status, ERR_BAD_LEN for a reply of the
// wrong size, or the service's non-zero status.
int smc_read_response(handle_t chan, smc_msg *out);
