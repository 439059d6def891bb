#include "tools/velkactl/hwkey_wire.h"

namespace velkactl {

const Service kHwkeyService{"com.corvale.velka.hwkey", "the key service", 10000};

Bytes hwkey_get_request(const std::string &key_id) {
    Bytes request;
    for (uint32_t w : {0u, 1u, 0u, 0u, 0u}) {
        append_u32(&request, w);
    }
    request.insert(request.end(), key_id.begin(), key_id.end());
    request.push_back(0);
    return request;
}

}  // namespace velkactl
