#include "tools/velkactl/hwkey_wire.h"

namespace velkactl {

const Service kHwkeyService{HWKEY_PORT, "the key service", 10000};

Bytes hwkey_get_request(const std::string &key_id) {
    Bytes request = hwkey_header_bytes(hwkey_msg{HWKEY_CMD_GET_SLOT_KEY, 1, 0, 0, 0});
    request.insert(request.end(), key_id.begin(), key_id.end());
    request.push_back(0);
    return request;
}

}  // namespace velkactl
