#include "tools/velkactl/decode.h"

#include <velka/types.h>

#include <charconv>
#include <cstring>

#include "sim/common/hex.h"

namespace velkactl {
namespace {

bool is_separator(char c) {
    return c == ' ' || c == ':' || c == '_' || c == '\t' || c == '\n';
}

struct StatusName {
    int32_t code;
    const char *name;
};

#define VELKACTL_STATUS(name) \
    { name, #name }
constexpr StatusName kStatusNames[] = {
    {ERR_NONE, "OK"},
    VELKACTL_STATUS(ERR_GENERAL),
    VELKACTL_STATUS(ERR_NOT_READY),
    VELKACTL_STATUS(ERR_NOT_INIT),
    VELKACTL_STATUS(ERR_NOT_FOUND),
    VELKACTL_STATUS(ERR_NO_MEM),
    VELKACTL_STATUS(ERR_NO_MSG),
    VELKACTL_STATUS(ERR_INVALID),
    VELKACTL_STATUS(ERR_BAD_ARGS),
    VELKACTL_STATUS(ERR_NOT_VALID),
    VELKACTL_STATUS(ERR_NOT_ENOUGH_BUFFER),
    VELKACTL_STATUS(ERR_NOT_SUSPENDED),
    VELKACTL_STATUS(ERR_OBJECT_DESTROYED),
    VELKACTL_STATUS(ERR_TIME_LIMIT),
    VELKACTL_STATUS(ERR_ALREADY_EXISTS),
    VELKACTL_STATUS(ERR_CHANNEL_CLOSED),
    VELKACTL_STATUS(ERR_OFFLINE),
    VELKACTL_STATUS(ERR_NOT_ALLOWED),
    VELKACTL_STATUS(ERR_BAD_PATH),
    VELKACTL_STATUS(ERR_ALREADY_MOUNTED),
    VELKACTL_STATUS(ERR_IO),
    VELKACTL_STATUS(ERR_NOT_DIR),
    VELKACTL_STATUS(ERR_NOT_FILE),
    VELKACTL_STATUS(ERR_RECURSE_TOO_DEEP),
    VELKACTL_STATUS(ERR_NOT_SUPPORTED),
    VELKACTL_STATUS(ERR_TOO_BIG),
    VELKACTL_STATUS(ERR_CANCELLED),
    VELKACTL_STATUS(ERR_NOT_IMPLEMENTED),
    VELKACTL_STATUS(ERR_CHECKSUM_FAIL),
    VELKACTL_STATUS(ERR_CRC_FAIL),
    VELKACTL_STATUS(ERR_CMD_UNKNOWN),
    VELKACTL_STATUS(ERR_BAD_STATE),
    VELKACTL_STATUS(ERR_BAD_LEN),
    VELKACTL_STATUS(ERR_BUSY),
    VELKACTL_STATUS(ERR_THREAD_DETACHED),
    VELKACTL_STATUS(ERR_I2C_NACK),
    VELKACTL_STATUS(ERR_ALREADY_EXPIRED),
    VELKACTL_STATUS(ERR_OUT_OF_RANGE),
    VELKACTL_STATUS(ERR_NOT_CONFIGURED),
    VELKACTL_STATUS(ERR_NOT_MOUNTED),
    VELKACTL_STATUS(ERR_FAULT),
    VELKACTL_STATUS(ERR_NO_RESOURCES),
    VELKACTL_STATUS(ERR_BAD_HANDLE),
    VELKACTL_STATUS(ERR_ACCESS_DENIED),
    VELKACTL_STATUS(ERR_PARTIAL_WRITE),
};
#undef VELKACTL_STATUS

}  // namespace

std::optional<Bytes> parse_hex(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (is_separator(c)) {
            if (high >= 0) {
                return std::nullopt;  // a separator splits a byte
            }
            continue;
        }
        int v = sim::hex_digit_value(c);
        if (v < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

std::string to_hex(const uint8_t *data, size_t len) {
    return sim::to_hex(data, len);
}

std::string to_hex(const Bytes &data) {
    return sim::to_hex(data);
}

std::optional<uint32_t> read_u32(const Bytes &data, size_t offset) {
    if (offset > data.size() || data.size() - offset < 4) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | data[offset + static_cast<size_t>(i)];
    }
    return v;
}

std::optional<int32_t> read_i32(const Bytes &data, size_t offset) {
    std::optional<uint32_t> v = read_u32(data, offset);
    if (!v) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

std::optional<uint64_t> read_u64(const Bytes &data, size_t offset) {
    std::optional<uint32_t> lo = read_u32(data, offset);
    std::optional<uint32_t> hi = offset > SIZE_MAX - 4 ? std::nullopt : read_u32(data, offset + 4);
    if (!lo || !hi) {
        return std::nullopt;
    }
    return uint64_t{*hi} << 32 | *lo;
}

void append_u32(Bytes *out, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void append_u64(Bytes *out, uint64_t value) {
    append_u32(out, static_cast<uint32_t>(value));
    append_u32(out, static_cast<uint32_t>(value >> 32));
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (negative ? value > uint64_t{1} << 31 : value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(negative ? 0 - value : value);
}

const char *status_name(int32_t status) {
    for (const StatusName &s : kStatusNames) {
        if (s.code == status) {
            return s.name;
        }
    }
    return nullptr;
}

std::string named_status(const char *name, const std::string &number) {
    return name != nullptr ? std::string(name) + " (" + number + ")" : number;
}

std::string named_status(const char *name, int64_t number) {
    return named_status(name, std::to_string(number));
}

std::string describe_status(int32_t status) {
    return named_status(status_name(status), status);
}

}  // namespace velkactl
