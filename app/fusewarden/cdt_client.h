// The kernel CDT flag-query client that fusewarden uses (flag 13).
#pragma once

#include <cstdint>

// 0 and *value set, or a non-zero status with *value untouched.
int cdt_service_get_flag(uint32_t flag, uint64_t *value);
