/*
 * Keeps the table of commands and turns a command line into one call of a run function. Commands
 * enter the table from static initializers in their own files, so it is filled before main starts
 * and only read afterwards. run_cli takes the global options, finds the command, and either calls
 * a leaf directly or lets run_group pick the subcommand. The run function then pulls its options
 * out of inv.args with the take_ helpers, which shrink that list, so what is left at the end are
 * the positional words.
 */
#include "tools/velkactl/command.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "tools/velkactl/decode.h"
#include "tools/velkactl/run_dir.h"

namespace velkactl {
namespace {

// A function-local static is built on first use. Registrations run from other files' initializers
// in no fixed order, and a plain global might not be constructed yet when the first one arrives.
std::vector<Command> &table() {
    static std::vector<Command> registered;
    return registered;
}

constexpr char kTopHelp[] =
    "usage: velkactl [--run-dir DIR] COMMAND [ARGS...]\n"
    "\n"
    "Talks to a running simulated device (started with ./dev run or velka-sim up).\n"
    "The device is found in DIR, else in $VELKA_RUN_DIR, else in velka-sim's default\n"
    "run directory. Every command and subcommand takes --help.\n"
    "\n"
    "exit status: 0 success; 1 a failure, or a service's answer with a status other\n"
    "than OK; 2 a usage error.\n"
    "\n"
    "commands:\n";

bool is_help(const std::string &word) {
    return word == "--help" || word == "-h";
}

// Prints "  NAME  SUMMARY" lines with the summaries in one column.
template <typename Entry>
void print_table(std::ostream &os, std::span<const Entry> entries) {
    // The column is the longest name plus two: with "raw" and "status" it is 8 wide, so "raw" is
    // followed by five spaces.
    size_t width = 0;
    for (const Entry &e : entries) {
        width = std::max(width, std::string_view(e.name).size());
    }
    for (const Entry &e : entries) {
        os << "  " << std::left << std::setw(static_cast<int>(width + 2)) << e.name << e.summary
           << "\n";
    }
}

void print_top_help(std::ostream &os) {
    os << kTopHelp;
    std::vector<Command> all = commands();
    // The type is spelled out because a vector does not deduce to a span parameter.
    print_table<Command>(os, all);
}

void print_group_help(std::ostream &os, const Command &group) {
    os << "usage: velkactl " << group.name << " COMMAND [ARGS...]\n\n"
       << group.summary << "\n\ncommands:\n";
    print_table<Subcommand>(os, group.subcommands);
}

int run_group(Invocation &inv, const Command &group) {
    // A missing subcommand is a usage error, so the help goes to inv.err; asked for with --help,
    // the same text goes to inv.out with success.
    if (inv.args.empty()) {
        print_group_help(inv.err, group);
        return kExitUsage;
    }
    if (is_help(inv.args[0])) {
        print_group_help(inv.out, group);
        return kExitOk;
    }
    for (const Subcommand &s : group.subcommands) {
        if (inv.args[0] == s.name) {
            // The subcommand's own name is removed so that its run function sees only the words
            // after it, just as a leaf does.
            inv.args.erase(inv.args.begin());
            if (wants_help(inv.args)) {
                inv.out << s.help << "\n";
                return kExitOk;
            }
            return s.run(inv);
        }
    }
    return usage_error(inv, "unknown command '" + std::string(group.name) + " " + inv.args[0] +
                                "' (see velkactl " + group.name + " --help)");
}

}  // namespace

// The result is constant; it exists so that the macros have a value to initialize their static
// bool with. Names are not checked for duplicates, and find_command returns whichever was
// registered first.
bool register_command(const Command &command) {
    table().push_back(command);
    return true;
}

std::vector<Command> commands() {
    std::vector<Command> out = table();
    // The names are char pointers, and comparing them directly would order by address, hence the
    // string_view.
    std::sort(out.begin(), out.end(), [](const Command &a, const Command &b) {
        return std::string_view(a.name) < std::string_view(b.name);
    });
    return out;
}

const Command *find_command(std::string_view name) {
    for (const Command &c : table()) {
        if (name == c.name) {
            // The pointer goes into the vector, so a later registration could invalidate it.
            return &c;
        }
    }
    return nullptr;
}

bool wants_help(const std::vector<std::string> &args) {
    return std::any_of(args.begin(), args.end(), is_help);
}

std::optional<std::string> take_option(std::vector<std::string> *args, std::string_view name,
                                       bool *missing_value) {
    std::string flag = "--" + std::string(name);
    for (size_t i = 0; i < args->size(); i++) {
        const std::string &a = (*args)[i];
        auto at = args->begin() + static_cast<long>(i);
        if (a == flag) {
            // The next word is the value whatever it looks like: in "--out-file --wait", "--wait"
            // is taken as the file name. Only the first match is removed, and a repeated option
            // stays in args.
            if (i + 1 >= args->size()) {
                *missing_value = true;
                args->erase(at);
                return std::nullopt;
            }
            std::string value = (*args)[i + 1];
            args->erase(at, at + 2);
            return value;
        }
        // Including "=" in the prefix keeps "--in" from matching "--in-file=x". "--name=" yields
        // an empty value, not a missing one.
        if (a.rfind(flag + "=", 0) == 0) {
            std::string value = a.substr(flag.size() + 1);
            args->erase(at);
            return value;
        }
    }
    return std::nullopt;
}

bool take_flag(std::vector<std::string> *args, std::string_view name) {
    std::string flag = "--" + std::string(name);
    auto it = std::find(args->begin(), args->end(), flag);
    if (it == args->end()) {
        return false;
    }
    args->erase(it);
    return true;
}

bool take_hex_option(Invocation &inv, const char *name, std::optional<std::vector<uint8_t>> *out,
                     int *status) {
    bool missing = false;
    std::optional<std::string> text = take_option(&inv.args, name, &missing);
    if (missing) {
        *status = usage_error(inv, std::string("--") + name + " lacks its value");
        return false;
    }
    if (text) {
        *out = parse_hex(*text);
        if (!*out) {
            *status = usage_error(inv, std::string("--") + name + " takes hex");
            return false;
        }
    }
    return true;
}

int usage_error(Invocation &inv, const std::string &message) {
    inv.err << "velkactl: " << message << "\n";
    return kExitUsage;
}

int failure(Invocation &inv, const std::string &message) {
    inv.err << "velkactl: " << message << "\n";
    return kExitFailed;
}

int run_cli(const std::vector<std::string> &argv, std::ostream &out, std::ostream &err) {
    std::optional<std::string> run_dir;
    size_t i = 0;
    for (; i < argv.size(); i++) {
        const std::string &a = argv[i];
        // Help is recognised here only before the command's name; later words belong to the
        // command.
        if (is_help(a)) {
            print_top_help(out);
            return kExitOk;
        }
        if (a == "--run-dir") {
            if (i + 1 >= argv.size()) {
                err << "velkactl: --run-dir needs a directory\n";
                return kExitUsage;
            }
            run_dir = argv[++i];
        } else if (a.rfind("--run-dir=", 0) == 0) {
            // 10 is the length of "--run-dir=". When the option is repeated, the last one counts.
            run_dir = a.substr(10);
        } else if (a.rfind("-", 0) == 0) {
            err << "velkactl: unknown option '" << a << "' (see velkactl --help)\n";
            return kExitUsage;
        } else {
            break;
        }
    }
    if (i >= argv.size()) {
        print_top_help(err);
        return kExitUsage;
    }
    const Command *command = find_command(argv[i]);
    if (command == nullptr) {
        err << "velkactl: unknown command '" << argv[i] << "' (see velkactl --help)\n";
        return kExitUsage;
    }
    // i stands on the command's name, so for "--run-dir d raw P" it is 2 and args becomes just
    // "P".
    Invocation inv{
        resolve_run_dir(run_dir), {argv.begin() + static_cast<long>(i) + 1, argv.end()}, out, err};
    // This must precede the help test below, or "--help" after a subcommand's name would print the
    // group's empty help text.
    if (command->run == nullptr) {
        return run_group(inv, *command);
    }
    if (wants_help(inv.args)) {
        out << command->help << "\n";
        return kExitOk;
    }
    return command->run(inv);
}

}  // namespace velkactl
