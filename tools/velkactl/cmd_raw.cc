// velkactl raw: any bytes to any port, replies in hex.
#include <velka/ipc.h>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace {

using velkactl::Invocation;

constexpr int32_t kDefaultTimeoutMs = 5000;

// parse_raw fills this completely before run_raw touches the device; the initializers are the
// values that stay when an option is absent.
struct RawOptions {
    std::string identity;
    std::string port;
    std::vector<velkactl::Bytes> messages;
    uint32_t replies = 1;  // per message
    int32_t timeout_ms = kDefaultTimeoutMs;
    bool wait_port = false;
};

// Options may stand anywhere among the words, because each is removed as it is found. What remains
// is read by position: the port first, then the messages.
int parse_raw(Invocation &inv, RawOptions *opts) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    opts->identity = *id;
    bool missing = false;
    std::optional<std::string> replies = velkactl::take_option(&inv.args, "replies", &missing);
    std::optional<std::string> timeout = velkactl::take_option(&inv.args, "timeout", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "an option lacks its value");
    }
    if (replies) {
        std::optional<uint32_t> n = velkactl::parse_u32(*replies);
        // Zero is accepted and means send only: print_replies then returns true without waiting
        // for anything.
        if (!n || *n > 1000) {
            return velkactl::usage_error(inv, "--replies takes a count up to 1000");
        }
        opts->replies = *n;
    }
    if (timeout) {
        std::optional<uint32_t> ms = velkactl::parse_u32(*timeout);
        // The timeout is kept as a signed 32-bit number, so a larger value such as 3000000000
        // would turn negative in the cast below.
        if (!ms || *ms > INT32_MAX) {
            return velkactl::usage_error(inv, "--timeout takes milliseconds");
        }
        opts->timeout_ms = static_cast<int32_t>(*ms);
    }
    opts->wait_port = velkactl::take_flag(&inv.args, "wait");
    if (inv.args.empty()) {
        return velkactl::usage_error(inv, "raw needs a PORT (see velkactl raw --help)");
    }
    opts->port = inv.args[0];
    // All messages are decoded before the device is joined, so a typo in the last one means that
    // none is sent. An option that was not recognised also ends up here and is reported as not
    // hex, unless it came first and was taken for the port.
    for (size_t i = 1; i < inv.args.size(); i++) {
        std::optional<velkactl::Bytes> bytes = velkactl::parse_hex(inv.args[i]);
        if (!bytes) {
            return velkactl::usage_error(inv, "not hex: '" + inv.args[i] + "'");
        }
        opts->messages.push_back(*bytes);
    }
    return velkactl::kExitOk;
}

// Prints the replies to one message; false (after an error line) when one does not come.
bool print_replies(Invocation &inv, handle_t chan, const velkactl::Service &service,
                   const RawOptions &opts) {
    for (uint32_t i = 0; i < opts.replies; i++) {
        simclient::Message reply;
        if (velkactl::receive_reply(inv, chan, service, opts.identity, &reply) !=
            velkactl::kExitOk) {
            return false;
        }
        inv.out << velkactl::to_hex(reply.data) << "\n";
        // Handles that arrive with a reply belong to this process once received. They are not
        // printed, and closing them here keeps them from piling up over a long run of replies.
        for (handle_t h : reply.handles) {
            close_handle(h);
        }
    }
    return true;
}

int run_raw(Invocation &inv) {
    RawOptions opts;
    int status = parse_raw(inv, &opts);
    if (status != velkactl::kExitOk) {
        return status;
    }
    // The client is declared before the channel, so on return the channel is destroyed first,
    // while the client it was opened through still exists.
    std::unique_ptr<simclient::Client> client = velkactl::join_as(inv, opts.identity);
    if (client == nullptr) {
        return velkactl::kExitFailed;
    }
    velkactl::Channel chan = velkactl::connect_port(inv, *client, opts.identity, opts.port,
                                                    opts.wait_port ? CONNECT_AWAIT_PORT : 0);
    if (!chan.is_open()) {
        return velkactl::kExitFailed;
    }
    const velkactl::Service service{opts.port, opts.port, opts.timeout_ms};
    // Messages go in lockstep: the next is sent only after all replies to the previous one have
    // come. With three messages, --replies 2 and the default timeout, the waiting can add up to 6
    // x 5000 ms. The first failure ends the run, and replies printed so far stay printed.
    for (const velkactl::Bytes &message : opts.messages) {
        if (velkactl::send_message(inv, chan.get(), service, opts.identity, message) !=
                velkactl::kExitOk ||
            !print_replies(inv, chan.get(), service, opts)) {
            return velkactl::kExitFailed;
        }
    }
    return velkactl::kExitOk;
}

}  // namespace

VELKACTL_COMMAND(raw, "raw", "send bytes to any port and print the replies in hex",
                 "usage: velkactl raw PORT --as ID [--replies N] [--timeout MS] [--wait] HEX...\n"
                 "\n"
                 "Joins the device as client identity ID, connects to PORT and sends each HEX\n"
                 "argument as one message (hex digits; spaces, ':' and '_' may separate bytes).\n"
                 "After each message prints N replies (default 1) in hex, one per line, waiting\n"
                 "up to MS milliseconds (default 5000) for each. --wait waits for a port that\n"
                 "does not exist yet. Fails when a reply does not come or the channel closes.",
                 run_raw);
