// The key service "com.corvale.velka.hwkey" as velkactl speaks to it: the service, and the
// request that both the hwkey and the hwaes commands send.
#pragma once

#include <string>

#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace velkactl {

extern const Service kHwkeyService;

// Command 0: reads key slot key_id (a key or an opaque handle).
Bytes hwkey_get_request(const std::string &key_id);

}  // namespace velkactl
