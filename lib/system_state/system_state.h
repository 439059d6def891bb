// Client of the system-state service ("com.corvale.velka.system-state").
#pragma once

#include <velka/types.h>

#define SYSTEM_STATE_PORT "com.corvale.velka.system-state"

// Flag 1: provisioning of the security chip is allowed when its value is exactly 1.
#define SYS_STATE_FLAG_PROV 1u

// 0 and *value set on success; otherwise a non-zero status (negative, or the service's
// own result unchanged) and *value untouched. Blocks until the service answers.
int system_state_get_flag(uint32_t flag, uint64_t *value);
