// Client of the kernel's CDT flag service ("com.corvale.velka.kernel.cdt").
#pragma once

#include <velka/types.h>

#define CDT_SERVICE_PORT "com.corvale.velka.kernel.cdt"

// 0 and *value set on success; otherwise a non-zero status (negative, or the service's
// own result unchanged) and *value untouched. Blocks until the service answers.
int cdt_service_get_flag(uint32_t flag, uint64_t *value);
