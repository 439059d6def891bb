// An app_uuid as the 32 lower-case hex digits the kernel's control messages and the board
// carry it in.
#pragma once

#include <string>

#include <velka/types.h>

namespace host::internal {

std::string uuid_hex(const app_uuid &u);
// False, leaving *out alone, unless hex is exactly 32 hex digits.
bool uuid_from_hex(const std::string &hex, app_uuid *out);

}  // namespace host::internal
