// velkactl hwkey: the key service "com.corvale.velka.hwkey" (derive, derive-versioned,
// get), with decoded replies.
#include <velka/ipc.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/hwkey_wire.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

constexpr size_t kHeaderLen = sizeof(hwkey_msg);
constexpr size_t kVersionedHeaderLen = sizeof(hwkey_derive_versioned_msg);

// Takes "--NAME N" as a u32; false after a usage error.
bool take_u32(Invocation &inv, const char *name, uint32_t *value, int *status) {
    bool missing = false;
    std::optional<std::string> text = velkactl::take_option(&inv.args, name, &missing);
    if (missing) {
        *status = velkactl::usage_error(inv, std::string("--") + name + " lacks its value");
        return false;
    }
    if (!text) {
        return true;
    }
    std::optional<uint32_t> n = velkactl::parse_u32(*text);
    if (!n) {
        *status = velkactl::usage_error(inv, std::string("--") + name + " takes a number");
        return false;
    }
    *value = *n;
    return true;
}

// An opaque handle: 31 non-zero bytes and a NUL.
bool looks_like_handle(const Bytes &key) {
    return key.size() == HWKEY_OPAQUE_HANDLE_SIZE && key.back() == 0 &&
           std::count(key.begin(), key.end() - 1, 0) == 0;
}

// What a command's reply holds after its header.
enum class ReplyKind {
    kDerived,    // command 2: the KDF version, a key
    kVersioned,  // command 4: the KDF and rollback versions, a key
    kSlot,       // command 0: a key or an opaque handle
};

// Prints the status and, for OK, what follows the header; the exit status.
int print_reply(Invocation &inv, const Bytes &reply, ReplyKind kind) {
    size_t header_len = kind == ReplyKind::kVersioned ? kVersionedHeaderLen : kHeaderLen;
    std::optional<uint32_t> status = velkactl::read_u32(reply, offsetof(hwkey_msg, status));
    if (!status || reply.size() < header_len) {
        return velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << velkactl::describe_hwkey_status(*status) << "\n";
    if (*status != HWKEY_STATUS_OK) {
        return velkactl::kExitFailed;
    }
    if (kind != ReplyKind::kSlot) {
        inv.out << "kdf_version: " << *velkactl::read_u32(reply, offsetof(hwkey_msg, kdf_version))
                << "\n";
    }
    if (kind == ReplyKind::kVersioned) {
        inv.out << "rollback_version: "
                << *velkactl::read_i32(reply,
                                       offsetof(hwkey_derive_versioned_msg, rollback_versions))
                << "\n";
    }
    Bytes key(reply.begin() + (long)header_len, reply.end());
    // Only a slot issues handles: a derived key of that shape is a key.
    if (kind == ReplyKind::kSlot && looks_like_handle(key)) {
        inv.out << "handle: " << velkactl::to_hex(key)
                << " (resolves only while the channel that obtained it is open)\n";
    } else {
        inv.out << "key: " << velkactl::to_hex(key) << "\n";
    }
    return velkactl::kExitOk;
}

// The one CONTEXT in hex left in inv.args; nullopt after a usage error (*status set).
std::optional<Bytes> take_context(Invocation &inv, const char *command, int *status) {
    if (inv.args.size() != 1) {
        *status = velkactl::usage_error(inv, std::string(command) + " needs one CONTEXT in hex");
        return std::nullopt;
    }
    std::optional<Bytes> context = velkactl::parse_hex(inv.args[0]);
    if (!context) {
        *status = velkactl::usage_error(inv, "not hex: '" + inv.args[0] + "'");
    }
    return context;
}

// Sends request as identity and prints the reply (print_reply); the exit status.
int call_and_print(Invocation &inv, const std::string &identity, const Bytes &request,
                   ReplyKind kind) {
    Bytes reply;
    int status = velkactl::call_service(inv, identity, velkactl::kHwkeyService, request, &reply);
    return status != velkactl::kExitOk ? status : print_reply(inv, reply, kind);
}

int run_derive(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    uint32_t kdf = 0;
    uint32_t op_id = 1;
    if (!id || !take_u32(inv, "kdf", &kdf, &status) || !take_u32(inv, "op-id", &op_id, &status)) {
        return status;
    }
    std::optional<Bytes> context = take_context(inv, "derive", &status);
    if (!context) {
        return status;
    }
    Bytes request = velkactl::hwkey_header_bytes(hwkey_msg{HWKEY_CMD_DERIVE_KEY, op_id, 0, kdf, 0});
    request.insert(request.end(), context->begin(), context->end());
    return call_and_print(inv, *id, request, ReplyKind::kDerived);
}

int run_derive_versioned(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    bool missing = false;
    std::optional<std::string> version = velkactl::take_option(&inv.args, "version", &missing);
    std::optional<std::string> source = velkactl::take_option(&inv.args, "source", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "an option lacks its value");
    }
    uint32_t kdf = 0;
    uint32_t key_len = 32;
    uint32_t op_id = 1;
    if (!take_u32(inv, "kdf", &kdf, &status) || !take_u32(inv, "key-len", &key_len, &status) ||
        !take_u32(inv, "op-id", &op_id, &status)) {
        return status;
    }
    bool shared = velkactl::take_flag(&inv.args, "shared");
    hwkey_derive_versioned_msg hdr = {};
    if (!version || *version == "current") {
        hdr.rollback_versions[0] = HWKEY_ROLLBACK_VERSION_CURRENT;
    } else if (std::optional<uint32_t> v = velkactl::parse_u32(*version)) {
        hdr.rollback_versions[0] = (int32_t)*v;
    } else {
        return velkactl::usage_error(inv, "--version takes a number or 'current'");
    }
    hdr.rollback_version_source = HWKEY_ROLLBACK_RUNNING;
    if (source && *source == "committed") {
        hdr.rollback_version_source = HWKEY_ROLLBACK_COMMITTED;
    } else if (source && *source != "running") {
        return velkactl::usage_error(inv, "--source is 'committed' or 'running'");
    }
    std::optional<Bytes> context = take_context(inv, "derive-versioned", &status);
    if (!context) {
        return status;
    }
    hdr.cmd = HWKEY_CMD_DERIVE_VERSIONED_KEY;
    hdr.op_id = op_id;
    hdr.kdf_version = kdf;
    hdr.options = shared ? HWKEY_SHARED_KEY : 0;
    hdr.key_len = key_len;
    Bytes request = velkactl::hwkey_header_bytes(hdr);
    request.insert(request.end(), context->begin(), context->end());
    return call_and_print(inv, *id, request, ReplyKind::kVersioned);
}

int run_get(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv, "get needs one KEY_ID");
    }
    return call_and_print(inv, *id, velkactl::hwkey_get_request(inv.args[0]), ReplyKind::kSlot);
}

const velkactl::Subcommand kHwkeyCommands[] = {
    {"derive", "derive a key bound to the client and a context",
     "usage: velkactl hwkey derive --as ID [--kdf N] [--op-id N] CONTEXT\n"
     "\n"
     "Asks the key service, as client identity ID, for a key derived from CONTEXT (hex) and\n"
     "the client's identity (command 2). The key is as long as the context. Prints the\n"
     "status by name, the KDF version used and the key in hex; fails unless the status is OK.",
     run_derive},
    {"derive-versioned", "derive a key bound to the client, a context and a rollback version",
     "usage: velkactl hwkey derive-versioned --as ID [--version N|current]\n"
     "       [--source running|committed] [--shared] [--key-len N] [--kdf N] CONTEXT\n"
     "\n"
     "Command 4: a key of --key-len bytes (default 32) for rollback version N (default\n"
     "'current', the anchor core's running or committed version as --source says, default\n"
     "running). --shared asks for the anchor core's answer itself instead of a key unique to\n"
     "the client. Version 0 without --shared is an unversioned key. Prints the status, the\n"
     "KDF version, the rollback version used and the key in hex.",
     run_derive_versioned},
    {"get", "read a key slot or resolve a handle",
     "usage: velkactl hwkey get --as ID KEY_ID\n"
     "\n"
     "Command 0: reads the key slot KEY_ID as client identity ID. Prints the status and, when\n"
     "it is OK, the slot's output in hex: 'handle:' for an opaque handle (31 non-zero bytes\n"
     "and a NUL), 'key:' for any other output.",
     run_get},
};

}  // namespace

VELKACTL_COMMAND_GROUP(hwkey, "hwkey", "the key service: derive keys, read key slots",
                       kHwkeyCommands);
