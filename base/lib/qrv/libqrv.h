// The two calls through which the key service reaches the security chip. Each returns 0 or
// -1 and logs the reason of its own failures.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 with *in_production set to 1 when the chip reports that it is in production and to 0
// when it does not; -1 (byte not written) when the question failed.
int qrv_get_production_status(uint8_t *in_production);

// Hands the key-agreement key (kak_len bytes) to the chip's key-management app: 0 when the
// app took it, -1 when the call failed or the app refused the key.
int qrv_provision_kak(const uint8_t *kak, size_t kak_len);
