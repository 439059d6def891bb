// velkactl hwkey: the key service "com.corvale.velka.hwkey" (derive, derive-versioned,
// get), with decoded replies.
#include <velka/ipc.h>

#include <algorithm>
#include <cstring>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

const velkactl::Service kHwkey{"com.corvale.velka.hwkey", "the key service", 10000};
constexpr size_t kHeaderLen = 20;
constexpr size_t kVersionedHeaderLen = 60;

const char *hwkey_status_name(uint32_t status) {
    static const char *const names[] = {"OK",          "FAILED",    "INVALID", "BAD_LENGTH",
                                        "UNSUPPORTED", "NOT_FOUND", "EXISTS"};
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : nullptr;
}

std::string describe_hwkey_status(uint32_t status) {
    if (const char *name = hwkey_status_name(status)) {
        return std::string(name) + " (" + std::to_string(status) + ")";
    }
    // A handler may pass a negative platform status on.
    return velkactl::describe_status((int32_t)status);
}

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

bool take_flag(Invocation &inv, const char *name) {
    for (auto it = inv.args.begin(); it != inv.args.end(); ++it) {
        if (*it == name) {
            inv.args.erase(it);
            return true;
        }
    }
    return false;
}

// An opaque handle: 31 non-zero bytes and a NUL.
bool looks_like_handle(const Bytes &key) {
    return key.size() == 32 && key[31] == 0 && std::count(key.begin(), key.end() - 1, 0) == 0;
}

// Prints the status and the key bytes after the header; the exit status.
int print_reply(Invocation &inv, const Bytes &reply, size_t header_len, bool show_kdf = true) {
    std::optional<uint32_t> status = velkactl::read_u32(reply, 8);
    if (!status || reply.size() < header_len) {
        return velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << describe_hwkey_status(*status) << "\n";
    if (show_kdf) {
        inv.out << "kdf_version: " << *velkactl::read_u32(reply, 12) << "\n";
    }
    if (header_len == kVersionedHeaderLen) {
        inv.out << "rollback_version: " << *velkactl::read_i32(reply, 20) << "\n";
    }
    Bytes key(reply.begin() + (long)header_len, reply.end());
    inv.out << "key: " << velkactl::to_hex(key) << "\n";
    if (header_len == kHeaderLen && looks_like_handle(key)) {
        inv.out << "handle: " << velkactl::to_hex(key)
                << " (resolves only while the channel that obtained it is open)\n";
    }
    return *status == 0 ? velkactl::kExitOk : velkactl::kExitFailed;
}

int run_derive(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    uint32_t kdf = 0;
    uint32_t op_id = 1;
    if (!id || !take_u32(inv, "kdf", &kdf, &status) || !take_u32(inv, "op-id", &op_id, &status)) {
        return status;
    }
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv, "derive needs one CONTEXT in hex");
    }
    std::optional<Bytes> context = velkactl::parse_hex(inv.args[0]);
    if (!context) {
        return velkactl::usage_error(inv, "not hex: '" + inv.args[0] + "'");
    }
    Bytes request;
    for (uint32_t w : {2u, op_id, 0u, kdf, 0u}) {
        velkactl::append_u32(&request, w);
    }
    request.insert(request.end(), context->begin(), context->end());
    Bytes reply;
    status = velkactl::call_service(inv, *id, kHwkey, request, &reply);
    return status != velkactl::kExitOk ? status : print_reply(inv, reply, kHeaderLen);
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
    bool shared = take_flag(inv, "--shared");
    uint32_t version_word = 0;
    if (!version || *version == "current") {
        version_word = 0xffffffffu;
    } else if (std::optional<uint32_t> v = velkactl::parse_u32(*version)) {
        version_word = *v;
    } else {
        return velkactl::usage_error(inv, "--version takes a number or 'current'");
    }
    uint32_t source_word = 1;
    if (source && *source == "committed") {
        source_word = 0;
    } else if (source && *source != "running") {
        return velkactl::usage_error(inv, "--source is 'committed' or 'running'");
    }
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv, "derive-versioned needs one CONTEXT in hex");
    }
    std::optional<Bytes> context = velkactl::parse_hex(inv.args[0]);
    if (!context) {
        return velkactl::usage_error(inv, "not hex: '" + inv.args[0] + "'");
    }
    Bytes request;
    for (uint32_t w : {4u, op_id, 0u, kdf, source_word, version_word, 0u, 0u, 0u, 0u, 0u, 0u, 0u,
                       shared ? 1u : 0u, key_len}) {
        velkactl::append_u32(&request, w);
    }
    request.insert(request.end(), context->begin(), context->end());
    Bytes reply;
    status = velkactl::call_service(inv, *id, kHwkey, request, &reply);
    return status != velkactl::kExitOk ? status : print_reply(inv, reply, kVersionedHeaderLen);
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
    Bytes request;
    for (uint32_t w : {0u, 1u, 0u, 0u, 0u}) {
        velkactl::append_u32(&request, w);
    }
    request.insert(request.end(), inv.args[0].begin(), inv.args[0].end());
    request.push_back(0);
    Bytes reply;
    status = velkactl::call_service(inv, *id, kHwkey, request, &reply);
    return status != velkactl::kExitOk ? status : print_reply(inv, reply, kHeaderLen, false);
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
     "Command 0: reads the key slot KEY_ID as client identity ID. Prints the status and the\n"
     "slot's output (a key or an opaque handle) in hex.",
     run_get},
};

}  // namespace

VELKACTL_COMMAND_GROUP(hwkey, "hwkey", "the key service: derive keys, read key slots",
                       kHwkeyCommands);
