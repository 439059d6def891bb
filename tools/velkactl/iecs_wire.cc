#include "tools/velkactl/iecs_wire.h"

#include <iostream>

#include "tools/velkactl/files.h"

namespace velkactl {

const Service kIecsService{IECS_PORT, "the cryptogram service", 10000};

namespace {

void append_key(Bytes *out, const RequestKey &key) {
    append_u32(out, key ? IECS_KEY_IN_REQUEST : IECS_KEY_DEVICE);
    append_u32(out, 0);
    Bytes field = key.value_or(Bytes());
    field.resize(IECS_KEY_FIELD_SIZE, 0);
    out->insert(out->end(), field.begin(), field.end());
}

}  // namespace

Bytes iecs_key_words(const RequestKey &key1, const RequestKey &key2) {
    Bytes out;
    append_key(&out, key1);
    append_key(&out, key2);
    return out;
}

Bytes iecs_request(uint32_t cmd, const RequestKey &key1, const RequestKey &key2,
                   const Bytes &data) {
    Bytes out;
    append_u32(&out, cmd);
    append_u32(&out, 0);
    Bytes keys = iecs_key_words(key1, key2);
    out.insert(out.end(), keys.begin(), keys.end());
    append_u32(&out, (uint32_t)data.size());
    append_u32(&out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string describe_iecs_status(uint32_t status) {
    static const char *const names[] = {"OK",     "BAD_REQUEST", "NO_MEMORY",
                                        "FAILED", "KEY_SERVICE", "AUTH_FAILED"};
    return named_status(status < sizeof(names) / sizeof(names[0]) ? names[status] : nullptr,
                        status);
}

std::optional<Bytes> take_data(Invocation &inv, int *status) {
    bool missing = false;
    std::optional<std::string> in_file = take_option(&inv.args, "in-file", &missing);
    if (missing) {
        *status = usage_error(inv, "--in-file lacks its value");
        return std::nullopt;
    }
    if (in_file) {
        Bytes data;
        if (!inv.args.empty()) {
            *status = usage_error(inv, "give the data in hex or with --in-file, not both");
            return std::nullopt;
        }
        if (!read_file(*in_file, &data)) {
            *status = failure(inv, "can't read " + *in_file);
            return std::nullopt;
        }
        return data;
    }
    if (inv.args.size() != 1) {
        *status = usage_error(inv, "give the data in hex or with --in-file");
        return std::nullopt;
    }
    std::optional<Bytes> data = parse_hex(inv.args[0]);
    if (!data) {
        *status = usage_error(inv, "not hex: '" + inv.args[0] + "'");
    }
    return data;
}

int put_output(Invocation &inv, const std::optional<std::string> &out_file, const char *label,
               const Bytes &data) {
    if (out_file) {
        if (!write_file(*out_file, data.data(), data.size())) {
            return failure(inv, "can't write " + *out_file);
        }
        inv.out << label << ": " << data.size() << " bytes written to " << *out_file << "\n";
        return kExitOk;
    }
    inv.out << label << ": " << to_hex(data) << "\n";
    return kExitOk;
}

}  // namespace velkactl
