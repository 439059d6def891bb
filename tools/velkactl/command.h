// velkactl's command table.
//
// Adding a command: create tools/velkactl/cmd_<service>.cc (the build picks up every
// cmd_*.cc) and register it in that file; there is no shared list to edit. A command is
// either a leaf with a run function or a group of subcommands:
//
//     namespace {
//     int run_query(velkactl::Invocation &inv) { ... }
//     const velkactl::Subcommand kFlagCommands[] = {
//         {"query", "ask one system-state flag", "usage: velkactl flag query FLAG --as ID",
//          run_query},
//     };
//     }  // namespace
//     VELKACTL_COMMAND_GROUP(flag, "flag", "system-state flags", kFlagCommands);
//
// or VELKACTL_COMMAND(id, "name", "summary", "help text", run_fn) for a leaf. A run
// function gets the words after its name in inv.args, prints results on inv.out and
// errors on inv.err, and returns the exit status (kExitOk, kExitFailed, kExitUsage).
// "--help" (or "-h") is handled before any run function: anywhere among a leaf's words,
// first after a group's name, or anywhere after a subcommand's name.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkactl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the device or the command failed
constexpr int kExitUsage = 2;   // bad command line

struct Invocation {
    std::string run_dir;            // the device's run directory
    std::vector<std::string> args;  // the words after the command's name
    std::ostream &out;
    std::ostream &err;
};

struct Subcommand {
    const char *name;
    const char *summary;  // one line in the group's table
    const char *help;     // the text of "velkactl GROUP NAME --help"
    int (*run)(Invocation &inv);
};

struct Command {
    const char *name;
    const char *summary;          // one line for "velkactl --help"
    const char *help;             // the text of "velkactl NAME --help" (a group prints its table)
    int (*run)(Invocation &inv);  // a leaf's; null for a group
    std::span<const Subcommand> subcommands;  // a group's
};

bool register_command(const Command &command);
// Every registered command, sorted by name.
std::vector<Command> commands();
const Command *find_command(std::string_view name);

// Argument helpers for run functions.
bool wants_help(const std::vector<std::string> &args);
// Removes "--name VALUE" or "--name=VALUE" from args and returns VALUE; nullopt when
// absent. A flag without its value sets *missing_value.
std::optional<std::string> take_option(std::vector<std::string> *args, std::string_view name,
                                       bool *missing_value);
// Removes the first bare "--name" from args; whether it was there.
bool take_flag(std::vector<std::string> *args, std::string_view name);
// Takes "--NAME HEX" from inv.args into *out (left alone when absent); false after a usage
// error (*status set).
bool take_hex_option(Invocation &inv, const char *name, std::optional<std::vector<uint8_t>> *out,
                     int *status);
// Prints "velkactl: <message>" on inv.err and returns kExitUsage.
int usage_error(Invocation &inv, const std::string &message);
// Prints "velkactl: <message>" on inv.err and returns kExitFailed.
int failure(Invocation &inv, const std::string &message);

// The whole command line after argv[0]: global options, then a command.
int run_cli(const std::vector<std::string> &argv, std::ostream &out, std::ostream &err);

}  // namespace velkactl

#define VELKACTL_COMMAND(id, name, summary, help, run)   \
    static const bool velkactl_command_registered_##id = \
        ::velkactl::register_command({name, summary, help, run, {}})
#define VELKACTL_COMMAND_GROUP(id, name, summary, table) \
    static const bool velkactl_command_registered_##id = \
        ::velkactl::register_command({name, summary, "", nullptr, table})
