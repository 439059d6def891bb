// velkactl irisgate: camera-block protection requests on "com.corvale.velka.irisgate".
//
//   velkactl irisgate protect BLOCK SEQ --as ID    enable protection of BLOCK for SEQ
//   velkactl irisgate release BLOCK SEQ --as ID    disable it
//   velkactl irisgate raw --as ID WORD...          any request words (u32, little-endian)
//
// BLOCK is a block name (CSIS, PDP, IPP, G3AA, TNR, MCSC, GDC, DNS, SCSC, VRA, ITSC,
// TNR_ALIGN, any case) or a number, sent as it stands. SEQ is a number; the device checks
// its range. The 4-byte status reply is decoded.
#include <velka/ipc.h>

#include <algorithm>
#include <cctype>

#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace {

using velkactl::Invocation;

const velkactl::Service kIrisgate{"com.corvale.velka.irisgate", "irisgate", 10000};
constexpr uint32_t kMagic = 0x3e0eac1c;
constexpr uint32_t kCommand = 0x5ec10000;
constexpr uint32_t kOpEnable = 1;
constexpr uint32_t kOpDisable = 2;
constexpr size_t kMaxRawWords = 8;  // the port takes messages up to 32 bytes

struct BlockName {
    const char *name;
    uint32_t id;
};

// The ip_id of each block on the wire.
const BlockName kBlocks[] = {
    {"CSIS", 1}, {"PDP", 2}, {"IPP", 3},  {"G3AA", 4}, {"TNR", 5},   {"MCSC", 6},
    {"GDC", 7},  {"DNS", 8}, {"SCSC", 9}, {"VRA", 10}, {"ITSC", 12}, {"TNR_ALIGN", 13},
};

std::optional<uint32_t> parse_block(const std::string &text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const BlockName &b : kBlocks) {
        if (upper == b.name) {
            return b.id;
        }
    }
    return velkactl::parse_u32(text);
}

std::string describe_reply(int32_t status) {
    if (status > 0) {
        return std::to_string(status) + " (LDFW or SMC service result)";
    }
    return velkactl::describe_status(status);
}

// Sends one request and prints its decoded status; the exit status.
int exchange(Invocation &inv, const std::string &identity, const velkactl::Bytes &request) {
    velkactl::Bytes reply;
    int rc = velkactl::call_service(inv, identity, kIrisgate, request, &reply);
    if (rc != velkactl::kExitOk) {
        return rc;
    }
    std::optional<int32_t> status = velkactl::read_i32(reply, 0);
    if (!status || reply.size() != 4) {
        return velkactl::failure(inv, "malformed reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << describe_reply(*status) << "\n";
    return *status == 0 ? velkactl::kExitOk : velkactl::kExitFailed;
}

int run_switch(Invocation &inv, uint32_t op) {
    int status = velkactl::kExitOk;
    std::optional<std::string> identity = velkactl::take_identity(inv, &status);
    if (!identity) {
        return status;
    }
    if (inv.args.size() != 2) {
        return velkactl::usage_error(inv, "needs BLOCK and SEQ (see velkactl irisgate --help)");
    }
    std::optional<uint32_t> block = parse_block(inv.args[0]);
    if (!block) {
        return velkactl::usage_error(inv, "unknown block '" + inv.args[0] + "'");
    }
    std::optional<uint32_t> seq = velkactl::parse_u32(inv.args[1]);
    if (!seq) {
        return velkactl::usage_error(inv, "SEQ is a number: '" + inv.args[1] + "'");
    }
    velkactl::Bytes request;
    for (uint32_t w : {kMagic, kCommand, *block, *seq, op}) {
        velkactl::append_u32(&request, w);
    }
    return exchange(inv, *identity, request);
}

int run_protect(Invocation &inv) {
    return run_switch(inv, kOpEnable);
}

int run_release(Invocation &inv) {
    return run_switch(inv, kOpDisable);
}

int run_raw_words(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> identity = velkactl::take_identity(inv, &status);
    if (!identity) {
        return status;
    }
    if (inv.args.empty() || inv.args.size() > kMaxRawWords) {
        return velkactl::usage_error(inv, "raw takes 1 to 8 words");
    }
    velkactl::Bytes request;
    for (const std::string &word : inv.args) {
        std::optional<uint32_t> w = velkactl::parse_u32(word);
        if (!w) {
            return velkactl::usage_error(inv, "not a 32-bit word: '" + word + "'");
        }
        velkactl::append_u32(&request, *w);
    }
    return exchange(inv, *identity, request);
}

const velkactl::Subcommand kIrisgateCommands[] = {
    {"protect", "enable a camera block's protection for one sequence slot",
     "usage: velkactl irisgate protect BLOCK SEQ --as ID\n"
     "\n"
     "BLOCK: CSIS, PDP, IPP, G3AA, TNR, MCSC, GDC, DNS, SCSC, VRA, ITSC, TNR_ALIGN (any case)\n"
     "or a block id. SEQ: the sequence slot, 0 to 7. Prints the decoded status; exits 0 only\n"
     "for status 0.",
     run_protect},
    {"release", "disable a camera block's protection for one sequence slot",
     "usage: velkactl irisgate release BLOCK SEQ --as ID\n"
     "\n"
     "As protect, with the disable operation.",
     run_release},
    {"raw", "send any request words and decode the status",
     "usage: velkactl irisgate raw --as ID WORD...\n"
     "\n"
     "Sends 1 to 8 32-bit words (decimal or 0x hex) little-endian as one message. A request\n"
     "is magic 0x3e0eac1c, command 0x5ec10000, ip_id, seq_id, op (1 protect, 2 release).\n"
     "Reports when irisgate closes the channel without a reply.",
     run_raw_words},
};

}  // namespace

VELKACTL_COMMAND_GROUP(irisgate, "irisgate", "camera-block protection (irisgate)",
                       kIrisgateCommands);
