// velkactl commands of fusewarden: system-state flags, boot done and the OTP manager.
//
//   velkactl flag N --as ID                  system-state flag N (a secure-side identity)
//   velkactl boot-done --as ID               IBootDone.boot_done (a normal-world identity)
//   velkactl otp METHOD [ARGS] --as ID [--mock]   one IOtpMgr method
#include <velka/ipc.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "app/fusewarden/otp_mgr/otp_codes.h"
#include "app/fusewarden/otp_mgr/otp_crc.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

constexpr int32_t kReplyTimeoutMs = 5000;
constexpr char kSystemStatePort[] = "com.corvale.velka.system-state";
constexpr char kBootDonePort[] = "com.corvale.velka.boot_done.vidl";
constexpr char kOtpPort[] = "com.corvale.velka.otp_manager.vidl";
constexpr char kOtpMockPort[] = "com.corvale.velka.otp_manager.mock.vidl";

std::string hex32(uint64_t v, int digits) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// One request to a fusewarden port as the identity, and its reply.
int exchange(Invocation &inv, const std::string &identity, const std::string &port,
             const Bytes &request, Bytes *reply) {
    const velkactl::Service service{port, port, kReplyTimeoutMs};
    return velkactl::call_service(inv, identity, service, request, reply);
}

// The name of an OTP manager result code (positive) or a Velka status (negative).
std::string describe_otp_rc(int32_t rc) {
    if (rc > 0) {
        const char *name = rc == OTP_ERR_E_OTP_DEVINFO_NOT_ZERO ? "OTP_ERR_E_OTP_DEVINFO_NOT_ZERO"
                                                                : otp_code_name(rc);
        return velkactl::named_status(name, hex32(static_cast<uint32_t>(rc), 4));
    }
    return velkactl::describe_status(rc);
}

// --- flag ---

int run_flag(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    std::optional<uint32_t> flag =
        inv.args.size() == 1 ? velkactl::parse_u32(inv.args[0]) : std::nullopt;
    if (!flag) {
        return velkactl::usage_error(inv, "flag needs one flag number (see velkactl flag --help)");
    }
    Bytes request;
    velkactl::append_u32(&request, 2);
    velkactl::append_u32(&request, 0);
    velkactl::append_u32(&request, *flag);
    Bytes reply;
    status = exchange(inv, *id, kSystemStatePort, request, &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    std::optional<uint32_t> cmd = velkactl::read_u32(reply, 0);
    std::optional<int32_t> result = velkactl::read_i32(reply, 4);
    if (!cmd || !result || *cmd != 3) {
        return velkactl::failure(inv, "malformed reply " + velkactl::to_hex(reply));
    }
    if (*result != 0) {
        return velkactl::failure(inv, "flag " + std::to_string(*flag) +
                                          " refused: " + velkactl::describe_status(*result));
    }
    std::optional<uint32_t> echoed = velkactl::read_u32(reply, 8);
    std::optional<uint64_t> value = velkactl::read_u64(reply, 16);
    if (reply.size() != 24 || !echoed || !value || *echoed != *flag) {
        return velkactl::failure(inv, "malformed reply " + velkactl::to_hex(reply));
    }
    inv.out << "flag " << *flag << " = " << *value << "\n";
    return velkactl::kExitOk;
}

// --- vidl calls ---

Bytes vidl_request(uint32_t cmd, const Bytes &args) {
    Bytes out;
    velkactl::append_u32(&out, cmd);
    velkactl::append_u32(&out, 0);
    if (args.empty()) {
        out.push_back(0);  // the empty argument struct
    } else {
        out.insert(out.end(), args.begin(), args.end());
    }
    return out;
}

// Sends one vidl call; on rc 0 leaves the result bytes in *result. bad_state, when given,
// follows an ERR_BAD_STATE answer on the error line.
int vidl_call(Invocation &inv, const std::string &identity, const std::string &port, uint32_t cmd,
              const Bytes &args, Bytes *result, const char *bad_state = nullptr) {
    Bytes reply;
    int status = exchange(inv, identity, port, vidl_request(cmd, args), &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    std::optional<uint32_t> reply_cmd = velkactl::read_u32(reply, 0);
    std::optional<int32_t> rc = velkactl::read_i32(reply, 8);
    if (!reply_cmd || !rc || *reply_cmd != (cmd | 1u)) {
        return velkactl::failure(inv, "malformed reply " + velkactl::to_hex(reply));
    }
    if (*rc != 0) {
        std::string hint = *rc == ERR_BAD_STATE && bad_state != nullptr ? bad_state : "";
        return velkactl::failure(inv, "failed: " + describe_otp_rc(*rc) + hint);
    }
    result->assign(reply.begin() + 12, reply.end());
    return velkactl::kExitOk;
}

int run_boot_done(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "boot-done takes no arguments");
    }
    Bytes result;
    status = vidl_call(inv, *id, kBootDonePort, 0, {}, &result);
    if (status == velkactl::kExitOk) {
        inv.out << "boot done\n";
    }
    return status;
}

// --- otp METHOD ---

enum class Args { kNone, kConfig, kBlackKey, kDevinfo };
enum class Result { kNone, kU64, kAsb, kCondition, kU32 };

struct OtpMethod {
    uint32_t id;
    const char *name;
    Args args;
    Result result;
    const char *summary;
};

constexpr OtpMethod kOtpMethods[] = {
    {0, "read_chip_id", Args::kNone, Result::kU64, "the chip id (OTP words 0 and 0x20)"},
    {2, "read_asb_status", Args::kNone, Result::kAsb, "the two ASB status bits"},
    {4, "read_check_soc_fuse_condition", Args::kNone, Result::kCondition,
     "the first SoC fuse condition not met, or 0"},
    {6, "read_fuse_devinfo", Args::kNone, Result::kU64,
     "the device information (needs both bound bits)"},
    {8, "read_fuse_cm_status", Args::kNone, Result::kU32, "the cm status word"},
    {10, "check_sw_custom_config1", Args::kConfig, Result::kNone,
     "compare HEX32 with software custom configuration 1"},
    {12, "write_fuse_black_key", Args::kBlackKey, Result::kNone,
     "fuse KEY_HEX32 and AUX_HEX16 with their CRC"},
    {14, "write_antirbk_non_secure_ap", Args::kNone, Result::kNone,
     "commit the NS_AP version (--request N writes it to AP SRAM first)"},
    {16, "write_antirbk_secure_ap", Args::kNone, Result::kNone,
     "commit the S_AP version (--request N writes it to AP SRAM first)"},
    {18, "write_otp_sw_block", Args::kNone, Result::kNone,
     "close this OTP manager object until restart"},
    {20, "write_fuse_cm_test_done", Args::kNone, Result::kNone, "fuse the cm test-done bits"},
    {22, "write_fuse_cm_provision_done", Args::kNone, Result::kNone,
     "fuse the provision-done bit list"},
    {24, "write_fuse_cm_provision_ok", Args::kNone, Result::kNone, "fuse the cm provision-ok bits"},
    {26, "write_fuse_devinfo", Args::kDevinfo, Result::kNone,
     "fuse the 64-bit device information once"},
    {28, "read_fuse_cm_version", Args::kNone, Result::kU32, "the cm version word"},
    {30, "revoke_devkey", Args::kNone, Result::kNone, "fuse the device-key revocation bit"},
    {32, "read_revoke_key_status", Args::kNone, Result::kU32, "the key revocation word"},
    {34, "disable_marrowdale_debug", Args::kNone, Result::kNone, "fuse the debug-disable bits"},
    {36, "fuse_rom_patch", Args::kNone, Result::kNone, "not supported by this device"},
    {38, "check_rom_patch", Args::kNone, Result::kU32, "not supported by this device"},
};

std::optional<Bytes> hex_of_size(Invocation &inv, const std::string &text, size_t size,
                                 const char *what) {
    std::optional<Bytes> bytes = velkactl::parse_hex(text);
    if (!bytes || bytes->size() != size) {
        velkactl::usage_error(
            inv, std::string(what) + " takes " + std::to_string(size) + " bytes of hex");
        return std::nullopt;
    }
    return bytes;
}

// Builds the argument struct from the words left in inv.args; nullopt after a usage error.
std::optional<Bytes> method_args(Invocation &inv, const OtpMethod &m) {
    const std::vector<std::string> &a = inv.args;
    switch (m.args) {
        case Args::kNone:
            if (!a.empty()) {
                velkactl::usage_error(inv, std::string(m.name) + " takes no arguments");
                return std::nullopt;
            }
            return Bytes{};
        case Args::kConfig:
            if (a.size() != 1) {
                velkactl::usage_error(inv, "check_sw_custom_config1 takes one HEX value");
                return std::nullopt;
            }
            return hex_of_size(inv, a[0], 32, "the value");
        case Args::kBlackKey: {
            if (a.size() != 2 && a.size() != 3) {
                velkactl::usage_error(inv, "write_fuse_black_key takes KEY AUX [CRC]");
                return std::nullopt;
            }
            std::optional<Bytes> key = hex_of_size(inv, a[0], 32, "KEY");
            std::optional<Bytes> aux = key ? hex_of_size(inv, a[1], 16, "AUX") : std::nullopt;
            if (!aux) {
                return std::nullopt;
            }
            Bytes out = *key;
            out.insert(out.end(), aux->begin(), aux->end());
            uint32_t crc = otp_crc32(out.data(), out.size());
            if (a.size() == 3) {
                std::optional<uint32_t> given = velkactl::parse_u32(a[2]);
                if (!given) {
                    velkactl::usage_error(inv, "CRC takes a 32-bit number");
                    return std::nullopt;
                }
                crc = *given;
            }
            velkactl::append_u32(&out, crc);
            return out;
        }
        case Args::kDevinfo: {
            uint64_t value = 0;
            size_t used = 0;
            try {
                value = a.size() == 1 ? std::stoull(a[0], &used, 0) : 0;
            } catch (const std::exception &) {
                used = 0;
            }
            if (a.size() != 1 || used != a[0].size()) {
                velkactl::usage_error(inv, "write_fuse_devinfo takes one 64-bit VALUE");
                return std::nullopt;
            }
            Bytes out;
            velkactl::append_u64(&out, value);
            return out;
        }
    }
    return std::nullopt;
}

void print_result(Invocation &inv, const OtpMethod &m, const Bytes &r) {
    switch (m.result) {
        case Result::kNone:
            inv.out << m.name << ": ok\n";
            return;
        case Result::kU64:
            inv.out << m.name << ": " << hex32(velkactl::read_u64(r, 0).value_or(0), 16) << "\n";
            return;
        case Result::kU32:
            inv.out << m.name << ": " << hex32(velkactl::read_u32(r, 0).value_or(0), 8) << "\n";
            return;
        case Result::kAsb:
            inv.out << m.name << ": first " << (r.size() > 0 ? r[0] : 0) + 0 << " second "
                    << (r.size() > 1 ? r[1] : 0) + 0 << "\n";
            return;
        case Result::kCondition: {
            uint32_t condition = velkactl::read_u32(r, 0).value_or(0);
            uint32_t raw = velkactl::read_u32(r, 4).value_or(0);
            inv.out << m.name << ": condition " << hex32(condition, 5) << " raw_word "
                    << hex32(raw, 8);
            if (condition == 0) {
                inv.out << " (every condition met)";
            } else if (condition == 0x30253) {
                inv.out << " (fuse-check checksum failed)";
            }
            inv.out << "\n";
            return;
        }
    }
}

// The simulated normal world's side of an anti-rollback commit: "--request N" writes the
// version asked for into the AP SRAM (region 24 of the default board, RUN/ap_sram.bin).
constexpr uint32_t kApSramNsApRequest = 0x380;
constexpr uint32_t kApSramSApRequest = 0x310;
constexpr char kApSramFile[] = "ap_sram.bin";

int write_commit_request(Invocation &inv, uint32_t offset) {
    bool missing = false;
    std::optional<std::string> request = velkactl::take_option(&inv.args, "request", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "--request takes a version");
    }
    if (!request) {
        return velkactl::kExitOk;
    }
    std::optional<uint32_t> version = velkactl::parse_u32(*request);
    if (!version) {
        return velkactl::usage_error(inv, "--request takes a version");
    }
    const std::string path = inv.run_dir + "/" + kApSramFile;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    Bytes word;
    velkactl::append_u32(&word, *version);
    if (!f || !f.seekp(offset) ||
        !f.write(reinterpret_cast<const char *>(word.data()), static_cast<std::streamsize>(4))) {
        return velkactl::failure(inv, "can't write the AP SRAM " + path);
    }
    return velkactl::kExitOk;
}

// The two anti-rollback commits: the methods that boot done leaves open.
bool is_antirollback_commit(const OtpMethod &m) {
    return m.id == 14 || m.id == 16;
}

constexpr char kOtpClosed[] =
    ": the OTP manager is closed until the device restarts (boot-done was called, or "
    "write_otp_sw_block on this port)";

template <size_t Index>
int run_otp(Invocation &inv) {
    const OtpMethod &m = kOtpMethods[Index];
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    bool mock = velkactl::take_flag(&inv.args, "mock");
    if (is_antirollback_commit(m)) {
        status = write_commit_request(inv, m.id == 14 ? kApSramNsApRequest : kApSramSApRequest);
        if (status != velkactl::kExitOk) {
            return status;
        }
    }
    std::optional<Bytes> args = method_args(inv, m);
    if (!args) {
        return velkactl::kExitUsage;
    }
    Bytes result;
    status = vidl_call(inv, *id, mock ? kOtpMockPort : kOtpPort, m.id, *args, &result,
                       is_antirollback_commit(m) ? nullptr : kOtpClosed);
    if (status == velkactl::kExitOk) {
        print_result(inv, m, result);
    }
    return status;
}

constexpr const char kOtpHelpCommon[] =
    "usage: velkactl otp METHOD --as ID [--mock]\n"
    "\n"
    "Calls one IOtpMgr method on com.corvale.velka.otp_manager.vidl (or the mock port with\n"
    "--mock) as normal-world identity ID and prints the decoded result; an OTP manager\n"
    "code prints by name and the command fails.";

template <size_t... I>
constexpr std::array<velkactl::Subcommand, sizeof...(I)> make_otp_commands(
    std::index_sequence<I...>) {
    return {{{kOtpMethods[I].name, kOtpMethods[I].summary,
              kOtpMethods[I].args == Args::kConfig
                  ? "usage: velkactl otp check_sw_custom_config1 HEX32 --as ID [--mock]"
              : kOtpMethods[I].args == Args::kBlackKey
                  ? "usage: velkactl otp write_fuse_black_key KEY_HEX32 AUX_HEX16 [CRC] --as "
                    "ID [--mock]\n(CRC defaults to the CRC-32 of KEY and AUX)"
              : kOtpMethods[I].args == Args::kDevinfo
                  ? "usage: velkactl otp write_fuse_devinfo VALUE --as ID [--mock]"
                  : kOtpHelpCommon,
              run_otp<I>}...}};
}

const auto kOtpCommands =
    make_otp_commands(std::make_index_sequence<sizeof(kOtpMethods) / sizeof(kOtpMethods[0])>());

}  // namespace

VELKACTL_COMMAND(flag, "flag", "ask fusewarden's system-state service for a flag",
                 "usage: velkactl flag N --as ID\n"
                 "\n"
                 "Sends one flag query for flag N to com.corvale.velka.system-state as the\n"
                 "secure-side identity ID and prints the value. Flags: 1 provisioning allowed,\n"
                 "2 app state, 3 rollback state, 4 provisioning status bit 3.",
                 run_flag);

VELKACTL_COMMAND(boot_done, "boot-done", "tell fusewarden that boot is done",
                 "usage: velkactl boot-done --as ID\n"
                 "\n"
                 "Calls IBootDone.boot_done as the normal-world identity ID. From then on the\n"
                 "OTP manager answers every method but the two anti-rollback commits with\n"
                 "ERR_BAD_STATE until the device restarts.",
                 run_boot_done);

VELKACTL_COMMAND_GROUP(otp, "otp", "call an IOtpMgr method of fusewarden", kOtpCommands);
