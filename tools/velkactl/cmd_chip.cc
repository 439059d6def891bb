// velkactl chip: the security chip behind "com.corvale.lpb.qrv". `state` prints the
// simulated chip's record (RUN/chip-state.json, written by the chip peer after every
// request); `call` runs one method of the key-management app's client over a link of
// velkactl's own.
#include <velka/ipc.h>

#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/lib/qrv/client.h"
#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/lockwright_methods.h"
#include "base/lib/qrv/mirrak_proxy.h"
#include "base/lib/qrv/proto/message_types.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace {

using google::protobuf::MessageLite;
using velkactl::Bytes;
using velkactl::Invocation;

const char *yes_no(const nlohmann::json &j, const char *key) {
    return j.value(key, false) ? "yes" : "no";
}

// "  TYPE (N decoded, M failed)" for a command whose requests the chip decoded with a
// type; "" otherwise.
std::string describe_decoded(const nlohmann::json &requests, const std::string &key) {
    if (!requests.is_object() || !requests.contains(key) || !requests[key].is_object()) {
        return "";
    }
    const nlohmann::json &r = requests[key];
    if (!r.contains("type") || !r["type"].is_string()) {
        return "";
    }
    return "  " + r["type"].get<std::string>() + " (" +
           r.value("decoded", nlohmann::json(0)).dump() + " decoded, " +
           r.value("failed", nlohmann::json(0)).dump() + " failed)";
}

int run_state(Invocation &inv) {
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "chip state takes no arguments");
    }
    std::string path = inv.run_dir + "/chip-state.json";
    std::ifstream in(path);
    if (!in) {
        return velkactl::failure(inv, "no chip record at " + path +
                                          " (is the device up, with the chip peer on its board?)");
    }
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return velkactl::failure(inv, "unreadable chip record at " + path);
    }
    inv.out << "production   " << yes_no(state, "production") << "\n"
            << "provisioned  " << yes_no(state, "provisioned") << "\n"
            << "kak sha256   "
            << (state.contains("kak_sha256") && state["kak_sha256"].is_string()
                    ? state["kak_sha256"].get<std::string>()
                    : "-")
            << "\n"
            << "calls (app/command)\n";
    nlohmann::json calls = state.value("calls", nlohmann::json::object());
    if (calls.empty()) {
        inv.out << "  none\n";
    }
    nlohmann::json requests = state.value("requests", nlohmann::json::object());
    for (const auto &[key, count] : calls.items()) {
        inv.out << "  " << key << "  " << count.dump() << describe_decoded(requests, key) << "\n";
    }
    return velkactl::kExitOk;
}

std::string describe_chip_status(uint32_t status) {
    switch (status) {
        case QRV_STATUS_OK:
            return velkactl::named_status("OK", status);
        case QRV_STATUS_TOO_LARGE:
            return velkactl::named_status("TOO_LARGE", status);
        case QRV_STATUS_LINK_FAILED:
            return velkactl::named_status("LINK_FAILED", status);
        case QRV_STATUS_CODEC_FAILED:
            return velkactl::named_status("CODEC_FAILED", status);
        default:
            return std::to_string(status) + " (the app's status)";
    }
}

struct CallOptions {
    std::string identity;
    const lockwright_method *method = nullptr;
    Bytes payload;
    bool want_reply = false;
    const MessageLite *reply_type = nullptr;
};

// The payload of --hex or --in-file (a file, or "-" for standard input); false after a
// usage error.
bool take_payload(Invocation &inv, Bytes *payload, int *status) {
    bool missing = false;
    std::optional<std::string> hex = velkactl::take_option(&inv.args, "hex", &missing);
    std::optional<std::string> file = velkactl::take_option(&inv.args, "in-file", &missing);
    if (missing || hex.has_value() == file.has_value()) {
        *status = velkactl::usage_error(inv, "give the request as --hex PAYLOAD or --in-file F");
        return false;
    }
    if (hex) {
        std::optional<Bytes> bytes = velkactl::parse_hex(*hex);
        if (!bytes) {
            *status = velkactl::usage_error(inv, "not hex: '" + *hex + "'");
            return false;
        }
        *payload = *bytes;
        return true;
    }
    std::ifstream in_file;
    if (*file != "-") {
        in_file.open(*file, std::ios::binary);
        if (!in_file) {
            *status = velkactl::failure(inv, "can't read " + *file);
            return false;
        }
    }
    std::istream &in = *file == "-" ? std::cin : in_file;
    payload->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int parse_call(Invocation &inv, CallOptions *o) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    o->identity = *id;
    if (!take_payload(inv, &o->payload, &status)) {
        return status;
    }
    o->want_reply = velkactl::take_flag(&inv.args, "reply-hex");
    bool missing = false;
    std::optional<std::string> type = velkactl::take_option(&inv.args, "reply-type", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "--reply-type lacks its value");
    }
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv, "call needs one METHOD (see velkactl chip call --help)");
    }
    o->method = lockwright_method_named(inv.args[0].c_str());
    if (o->method == nullptr) {
        return velkactl::usage_error(
            inv, "no method '" + inv.args[0] + "' (see velkactl chip call --help)");
    }
    o->reply_type = &o->method->request_type();
    if (type) {
        o->reply_type = qrv_message_type_named(type->c_str());
        if (o->reply_type == nullptr) {
            return velkactl::usage_error(inv, "no message type '" + *type + "'");
        }
    }
    return velkactl::kExitOk;
}

int run_call(Invocation &inv) {
    CallOptions o;
    int status = parse_call(inv, &o);
    if (status != velkactl::kExitOk) {
        return status;
    }
    // Bytes that are no request of the method's type never reach the chip.
    std::unique_ptr<MessageLite> request(o.method->request_type().New());
    if (o.payload.size() > INT_MAX ||
        !request->ParseFromArray(o.payload.data(), (int)o.payload.size())) {
        return velkactl::failure(
            inv, "the payload does not parse as " + request->GetTypeName() + "; nothing sent");
    }
    std::unique_ptr<simclient::Client> client = velkactl::join_as(inv, o.identity);
    if (client == nullptr) {
        return velkactl::kExitFailed;
    }
    // The proxy waits for its port; make sure it exists first. The channel stays open
    // through the call: the chip peer takes its callers in order, so one that does not serve
    // the identity has closed it by the time the proxy's own link fails.
    velkactl::Channel first = velkactl::connect_port(inv, *client, o.identity, QRV_PORT);
    if (!first.is_open()) {
        return velkactl::kExitFailed;
    }
    client->make_default();
    MirrakProxy proxy;
    proxy.Connect();
    LockwrightClient lockwright = {&proxy, LOCKWRIGHT_APP_ID};
    std::unique_ptr<MessageLite> reply(o.want_reply ? o.reply_type->New() : nullptr);
    uint32_t result = o.method->call(&lockwright, *request, reply.get());
    proxy.Disconnect();

    inv.out << "status: " << describe_chip_status(result) << "\n";
    uint32_t events = 0;
    if (result == QRV_STATUS_LINK_FAILED && simclient::wait_events(first.get(), &events, 0) == 0 &&
        (events & EVT_HANGUP) != 0) {
        velkactl::refused_identity(inv, QRV_PORT, o.identity);
    }
    if (reply != nullptr && result == QRV_STATUS_OK) {
        std::string bytes = reply->SerializeAsString();
        inv.out << "reply: " << velkactl::to_hex((const uint8_t *)bytes.data(), bytes.size())
                << "\n";
    }
    return result == QRV_STATUS_OK ? velkactl::kExitOk : velkactl::kExitFailed;
}

std::string call_help() {
    std::string help =
        "usage: velkactl chip call METHOD --as ID (--hex PAYLOAD | --in-file F)\n"
        "                          [--reply-hex [--reply-type TYPE]]\n"
        "\n"
        "Joins the device as ID, opens a link of its own to com.corvale.lpb.qrv and calls\n"
        "METHOD of the key-management app's client (app 2). The payload (hex, or the bytes of\n"
        "file F, '-' for standard input) must parse as the method's request type; it is sent\n"
        "as that message writes itself, and bytes that do not parse are refused before\n"
        "anything is sent. Prints the status word: OK (0), TOO_LARGE (3), LINK_FAILED (4),\n"
        "CODEC_FAILED (5) or the app's own status. With --reply-hex the call takes a reply\n"
        "(up to 2048 bytes), parses it into a message of TYPE (a full type name of the\n"
        "chip's schema; default: the method's request type) and prints that message's bytes\n"
        "in hex; without it the call announces no reply room.\n"
        "\n"
        "methods (command number):\n";
    for (size_t i = 0; i < lockwright_method_count(); i++) {
        const lockwright_method *m = lockwright_method_at(i);
        help += "  " + std::string(m->name) + " (" + std::to_string(m->command) + ")\n";
    }
    help.pop_back();
    return help;
}

const std::string kCallHelp = call_help();

const velkactl::Subcommand kChipCommands[] = {
    {"state", "the chip's record: production, the provisioned key's SHA-256, calls",
     "usage: velkactl chip state\n"
     "Prints the simulated security chip's record: whether it is in production, whether a\n"
     "key-agreement key was provisioned in this run and the SHA-256 of that key, and how\n"
     "many requests each command (app/command) got, with the request type the chip decoded\n"
     "them with and how many decoded or failed to.\n",
     run_state},
    {"call", "call one method of the chip's key-management app", kCallHelp.c_str(), run_call},
};

}  // namespace

VELKACTL_COMMAND_GROUP(chip, "chip", "the security chip behind com.corvale.lpb.qrv", kChipCommands);
