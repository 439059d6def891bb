#include "tools/velkactl/hwkey_wire.h"

namespace velkactl {
namespace {

const char *hwkey_status_name(uint32_t status) {
    switch (status) {
        case HWKEY_STATUS_OK:
            return "OK";
        case HWKEY_STATUS_FAILED:
            return "FAILED";
        case HWKEY_STATUS_INVALID:
            return "INVALID";
        case HWKEY_STATUS_BAD_LENGTH:
            return "BAD_LENGTH";
        case HWKEY_STATUS_UNSUPPORTED:
            return "UNSUPPORTED";
        case HWKEY_STATUS_NOT_FOUND:
            return "NOT_FOUND";
        case HWKEY_STATUS_EXISTS:
            return "EXISTS";
        default:
            return nullptr;
    }
}

}  // namespace

const Service kHwkeyService{HWKEY_PORT, "the key service", 10000};

Bytes hwkey_get_request(const std::string &key_id) {
    Bytes request = hwkey_header_bytes(hwkey_msg{HWKEY_CMD_GET_SLOT_KEY, 1, 0, 0, 0});
    request.insert(request.end(), key_id.begin(), key_id.end());
    request.push_back(0);
    return request;
}

std::string describe_hwkey_status(uint32_t status) {
    if (const char *name = hwkey_status_name(status)) {
        return named_status(name, status);
    }
    return describe_status((int32_t)status);
}

}  // namespace velkactl
