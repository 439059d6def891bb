// velkactl iecs: the cryptogram service "com.corvale.velka.hwiecs" (seal, open), with keys
// in hex or the device's key, and the data in hex or a file.
#include <optional>
#include <string>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/iecs_wire.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

// Refuses an option that the other subcommand takes; false after a usage error.
bool refuse_option(Invocation &inv, const char *name, const char *command, int *status) {
    std::optional<Bytes> value;
    if (!velkactl::take_hex_option(inv, name, &value, status)) {
        return false;
    }
    if (value) {
        *status = velkactl::usage_error(inv, std::string("--") + name + " is not for " + command);
        return false;
    }
    return true;
}

// A key of the given size from an option; false after a usage error.
bool take_key(Invocation &inv, const char *name, size_t size, velkactl::RequestKey *key,
              int *status) {
    if (!velkactl::take_hex_option(inv, name, key, status)) {
        return false;
    }
    if (*key && (*key)->size() != size) {
        *status = velkactl::usage_error(
            inv, std::string("--") + name + " takes " + std::to_string(size) + " bytes");
        return false;
    }
    return true;
}

int run_iecs(Invocation &inv, bool seal) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    velkactl::RequestKey key1;
    velkactl::RequestKey key2;
    const char *command = seal ? "seal" : "open";
    bool keys_ok = seal ? take_key(inv, "recipient-pub", 64, &key1, &status) &&
                              take_key(inv, "sender-priv", 32, &key2, &status) &&
                              refuse_option(inv, "recipient-priv", command, &status) &&
                              refuse_option(inv, "sender-pub", command, &status)
                        : take_key(inv, "recipient-priv", 32, &key1, &status) &&
                              take_key(inv, "sender-pub", 64, &key2, &status) &&
                              refuse_option(inv, "recipient-pub", command, &status) &&
                              refuse_option(inv, "sender-priv", command, &status);
    if (!keys_ok) {
        return status;
    }
    bool missing = false;
    std::optional<std::string> out_file = velkactl::take_option(&inv.args, "out-file", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "--out-file lacks its value");
    }
    std::optional<Bytes> data = velkactl::take_data(inv, &status);
    if (!data) {
        return status;
    }

    uint32_t cmd = seal ? IECS_CMD_ENCRYPT_SIGN : IECS_CMD_DECRYPT_VERIFY;
    Bytes reply;
    status = velkactl::call_service(inv, *id, velkactl::kIecsService,
                                    velkactl::iecs_request(cmd, key1, key2, *data), &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    std::optional<uint32_t> reply_status = velkactl::read_u32(reply, 4);
    if (!reply_status) {
        return velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << velkactl::describe_iecs_status(*reply_status) << "\n";
    if (*reply_status != IECS_STATUS_OK) {
        return velkactl::kExitFailed;
    }
    std::optional<uint32_t> out_len = velkactl::read_u32(reply, 8);
    if (!out_len || reply.size() != sizeof(iecs_reply_header) + *out_len) {
        return velkactl::failure(inv, "reply length does not match: " + velkactl::to_hex(reply));
    }
    Bytes output(reply.begin() + sizeof(iecs_reply_header), reply.end());
    return velkactl::put_output(inv, out_file, seal ? "cryptogram" : "plaintext", output);
}

int run_seal(Invocation &inv) {
    return run_iecs(inv, true);
}

int run_open(Invocation &inv) {
    return run_iecs(inv, false);
}

const velkactl::Subcommand kIecsCommands[] = {
    {"seal", "seal data into a cryptogram",
     "usage: velkactl iecs seal --as ID [--recipient-pub HEX] [--sender-priv HEX]\n"
     "       (HEX | --in-file PATH) [--out-file PATH]\n"
     "\n"
     "Command 2: seals the data (at most 1876 bytes) from the sender's private key (32 bytes;\n"
     "default: the device key) to the recipient's public key (X then Y, 64 bytes; default:\n"
     "the device's own). Prints the status by name and the cryptogram in hex, or writes it\n"
     "to --out-file; fails unless the status is OK.",
     run_seal},
    {"open", "open a cryptogram",
     "usage: velkactl iecs open --as ID [--recipient-priv HEX] [--sender-pub HEX]\n"
     "       (HEX | --in-file PATH) [--out-file PATH]\n"
     "\n"
     "Command 0: opens the cryptogram with the recipient's private key (32 bytes; default:\n"
     "the device key), requiring that the expected sender's public key (64 bytes; default:\n"
     "the device's own) sealed it. Prints the status by name and the plaintext in hex, or\n"
     "writes it to --out-file; fails unless the status is OK.",
     run_open},
};

}  // namespace

VELKACTL_COMMAND_GROUP(iecs, "iecs", "the cryptogram service: seal and open cryptograms",
                       kIecsCommands);
