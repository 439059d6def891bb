// velkactl status / ports / logs: what the kernel knows about the device.
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "tools/velkactl/command.h"
#include "tools/velkactl/device.h"

namespace {

using velkactl::Invocation;

// The contains test has to come first, because indexing a const json object with an absent key is
// undefined. Strings are returned bare, since dump would put quotes around them; numbers and other
// values go through dump.
std::string text_of(const nlohmann::json &j, const char *key) {
    if (!j.contains(key) || j[key].is_null()) {
        return "-";
    }
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// A program's exit status as the program returned it. The kernel records the byte that
// Linux keeps (0 to 255), and Velka statuses are negative: a byte above 127 is shown as the
// status it came from, with the byte beside it.
std::string exit_text(const nlohmann::json &p) {
    // A signal is looked at first, so a program that was killed shows the signal even if an exit
    // status is recorded as well.
    if (p.contains("signal") && !p["signal"].is_null()) {
        return "signal " + text_of(p, "signal");
    }
    // A program without an exit status yet falls through to "-" by way of text_of.
    if (!p.contains("exit_status") || !p["exit_status"].is_number_integer()) {
        return text_of(p, "exit_status");
    }
    int byte = p["exit_status"].get<int>();
    // The split is at the sign bit of a byte: 127 prints as "127", while 254 becomes 254 - 256 and
    // prints as "-2 (byte 254)". Values above 255 cannot be such a byte and are printed unchanged.
    if (byte <= 127 || byte > 255) {
        return std::to_string(byte);
    }
    return std::to_string(byte - 256) + " (byte " + std::to_string(byte) + ")";
}

// The exit status tells whether the device could be asked, not how its programs fared: a table
// full of failed programs still returns kExitOk.
int run_status(Invocation &inv) {
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "status takes no arguments");
    }
    std::optional<nlohmann::json> status = velkactl::device_status(inv);
    if (!status) {
        return velkactl::kExitFailed;
    }
    inv.out << "board " << text_of(*status, "board") << "\n"
            << "run dir " << text_of(*status, "run_dir") << "\n"
            << "state dir " << text_of(*status, "state_dir") << "\n\n";
    // setw holds for the next item only, so it is repeated for each column, and the widths here
    // must match those in the loop below. It sets a minimum: a longer name is printed whole and
    // pushes its row to the right.
    inv.out << std::left << std::setw(20) << "PROGRAM" << std::setw(20) << "IDENTITY"
            << std::setw(10) << "STATE" << std::setw(8) << "PID"
            << "EXIT\n";
    // A status without this key gives an empty array, so the header is printed with no rows under
    // it.
    for (const nlohmann::json &p : status->value("programs", nlohmann::json::array())) {
        inv.out << std::left << std::setw(20) << text_of(p, "name") << std::setw(20)
                << text_of(p, "identity") << std::setw(10) << text_of(p, "state") << std::setw(8)
                << text_of(p, "pid") << exit_text(p) << "\n";
    }
    return velkactl::kExitOk;
}

int run_ports(Invocation &inv) {
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "ports takes no arguments");
    }
    std::optional<nlohmann::json> status = velkactl::device_status(inv);
    if (!status) {
        return velkactl::kExitFailed;
    }
    inv.out << std::left << std::setw(44) << "PORT" << std::setw(16) << "OWNER" << std::setw(7)
            << "QUEUE" << std::setw(9) << "MAX MSG"
            << "CLIENTS\n";
    for (const nlohmann::json &p : status->value("ports", nlohmann::json::array())) {
        std::string kinds = "-";
        // An array of kinds is joined with commas, so ["a","b"] prints as "a,b". The "-" must be
        // cleared first or it would lead the list; it stays when the key is absent, and a value
        // that is not an array goes to text_of.
        if (p.contains("kinds") && p["kinds"].is_array()) {
            kinds.clear();
            for (const nlohmann::json &k : p["kinds"]) {
                kinds +=
                    (kinds.empty() ? "" : ",") + (k.is_string() ? k.get<std::string>() : k.dump());
            }
        } else if (p.contains("kinds")) {
            kinds = text_of(p, "kinds");
        }
        inv.out << std::left << std::setw(44) << text_of(p, "name") << std::setw(16)
                << text_of(p, "owner") << std::setw(7) << text_of(p, "queue_len") << std::setw(9)
                << text_of(p, "max_size") << kinds << "\n";
    }
    return velkactl::kExitOk;
}

// The log is read straight from the path that the device status names, so this works only where
// that file can be reached from this machine.
int run_logs(Invocation &inv) {
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv, "logs needs one PROGRAM (see velkactl status)");
    }
    std::optional<nlohmann::json> status = velkactl::device_status(inv);
    if (!status) {
        return velkactl::kExitFailed;
    }
    // The first program with the given name decides the result, and the loop is left in either
    // case. The error after the loop is therefore reached only when no name matched.
    for (const nlohmann::json &p : status->value("programs", nlohmann::json::array())) {
        if (p.value("name", std::string()) != inv.args[0]) {
            continue;
        }
        std::string path = p.value("log", std::string());
        std::ifstream in(path, std::ios::binary);
        // A program entry without a log path gives an empty string and is reported like a file
        // that can't be opened.
        if (path.empty() || !in) {
            return velkactl::failure(inv, "can't read the log of " + inv.args[0]);
        }
        inv.out << in.rdbuf();
        return velkactl::kExitOk;
    }
    return velkactl::failure(inv, "no program '" + inv.args[0] + "' on this device");
}

}  // namespace

VELKACTL_COMMAND(status, "status", "the device's programs, their state and exit status",
                 "usage: velkactl status\n\nLists the board, its directories and each program "
                 "with its identity, state, process id and exit status.",
                 run_status);
VELKACTL_COMMAND(ports, "ports", "the ports that exist and who owns them",
                 "usage: velkactl ports\n\nLists every port with its owner, queue length, "
                 "maximum message size and the client kinds it admits.",
                 run_ports);
VELKACTL_COMMAND(logs, "logs", "print one program's log",
                 "usage: velkactl logs PROGRAM\n\nPrints everything PROGRAM wrote to its "
                 "standard error since the device started.",
                 run_logs);
