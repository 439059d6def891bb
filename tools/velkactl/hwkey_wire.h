// The key service "com.corvale.velka.hwkey" as velkactl speaks to it: the service, and the
// request that both the hwkey and the hwaes commands send.
#pragma once

#include <cstring>
#include <string>

#include "app/vaultcore/hwkey_msg.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace velkactl {

extern const Service kHwkeyService;

// A wire header's bytes as the service reads them (the host is little-endian, as the
// wire is).
template <typename Header>
Bytes hwkey_header_bytes(const Header &header) {
    Bytes bytes(sizeof(header));
    memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// Command 0: reads key slot key_id (a key or an opaque handle).
Bytes hwkey_get_request(const std::string &key_id);

// "NOT_FOUND (5)"; a negative platform status a handler passed on prints as one.
std::string describe_hwkey_status(uint32_t status);

}  // namespace velkactl
