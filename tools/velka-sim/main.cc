// velka-sim: boots a simulated device from a board file and stops it.
//
//   velka-sim up BOARD [--run-dir DIR] [--state-dir DIR] [--quiet] [--ready-fd N]
//   velka-sim down [--run-dir DIR] [BOARD-NAME]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velka/types.h>

#include "platform/host/internal.h"
#include "sim/kernel/board.h"
#include "sim/kernel/dirs.h"
#include "sim/kernel/kernel.h"

namespace {

const char kUsage[] =
    "usage: velka-sim up BOARD [--run-dir DIR] [--state-dir DIR] [--quiet] [--ready-fd N]\n"
    "       velka-sim down [--run-dir DIR] [BOARD-NAME]\n"
    "\n"
    "up    boot the device a board file describes, in the foreground (SIGINT/SIGTERM stop it)\n"
    "down  stop a running device\n"
    "\n"
    "The run dir defaults to $VELKA_RUN_DIR, else $XDG_RUNTIME_DIR/velka/<board>, else\n"
    "/tmp/velka-<uid>/<board>; the state dir to $XDG_STATE_HOME/velka/<board>, else\n"
    "~/.local/state/velka/<board>, unless the board names one.\n";

// Finds the directory handed to load_board_file: $VELKA_BIN_DIR when set and not empty, else the
// directory of the running executable. An executable at /opt/velka/bin/velka-sim gives
// /opt/velka/bin.
std::string bin_dir() {
    const char *env = std::getenv("VELKA_BIN_DIR");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink does not terminate the string, so its returned length is what bounds it.
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// realpath succeeds only for a path that exists; any other path comes back unchanged, possibly
// still relative.
std::string absolute(const std::string &path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr) {
        return buf;
    }
    return path;
}

// Returns 2 for a usage error, 1 when the board or a directory can't be set up, and otherwise what
// run_kernel returns.
int up(const std::vector<std::string> &args) {
    std::string board_path;
    sim::KernelOptions opts;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // An option given last, without its value, doesn't match here and ends up as an unexpected
        // argument.
        if ((a == "--run-dir" || a == "--state-dir" || a == "--ready-fd") && i + 1 < args.size()) {
            const std::string &v = args[++i];
            if (a == "--run-dir") {
                opts.run_dir = v;
            } else if (a == "--state-dir") {
                opts.state_dir = v;
            } else {
                opts.ready_fd = std::atoi(v.c_str());
            }
        } else if (a == "--quiet") {
            opts.quiet = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (board_path.empty() && a[0] != '-') {
            // Only the first plain argument is the board; a second one is refused below.
            board_path = a;
        } else {
            std::fprintf(stderr, "velka-sim up: unexpected argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (board_path.empty()) {
        std::fprintf(stderr, "velka-sim up: which board?\n%s", kUsage);
        return 2;
    }
    sim::Board board;
    std::string error;
    // The board is loaded before the directories are chosen, because its name and its own
    // state_dir take part in the choice.
    if (!sim::load_board_file(absolute(board_path), bin_dir(), &board, &error)) {
        std::fprintf(stderr, "velka-sim: board %s: %s\n", board_path.c_str(), error.c_str());
        return 1;
    }
    opts.run_dir = absolute(sim::choose_run_dir(opts.run_dir, board.name));
    // The first of these that is set wins: --state-dir, $VELKA_STATE_DIR, the board's state_dir,
    // the default for the board's name. An empty variable counts as unset.
    if (opts.state_dir.empty()) {
        const char *env = std::getenv("VELKA_STATE_DIR");
        opts.state_dir = env != nullptr && env[0] != '\0' ? env
                         : !board.state_dir.empty()       ? board.state_dir
                                                          : sim::default_state_dir(board.name);
    }
    if (!sim::make_private_dir(opts.run_dir, &error) ||
        !sim::make_private_dir(opts.state_dir, &error)) {
        std::fprintf(stderr, "velka-sim: %s\n", error.c_str());
        return 1;
    }
    // Resolved again now that both directories exist: the realpath call above leaves a directory
    // that was not there yet as it was given.
    opts.run_dir = absolute(opts.run_dir);
    opts.state_dir = absolute(opts.state_dir);
    std::fprintf(stderr, "velka-sim: run dir: %s\n", opts.run_dir.c_str());
    std::fprintf(stderr, "velka-sim: state dir: %s\n", opts.state_dir.c_str());
    return sim::run_kernel(board, opts);
}

// Asks a running device to stop and waits for its side of the connection to end. Returns 1 when
// nothing can be reached in the run dir.
int down(const std::vector<std::string> &args) {
    std::string run_dir;
    std::string name = "default";
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--run-dir" && i + 1 < args.size()) {
            run_dir = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (args[i][0] != '-') {
            // With several names the last one wins; with none, "default" is used.
            name = args[i];
        } else {
            std::fprintf(stderr, "velka-sim down: unexpected argument %s\n", args[i].c_str());
            return 2;
        }
    }
    // The same choice as in up, so a device started with --run-dir has to be stopped with that
    // directory, and one started without it by its board name.
    run_dir = sim::choose_run_dir(run_dir, name);
    // A tool session: no identity is claimed, only the stop is asked for.
    auto fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    host::UniqueFd sock(fd);
    std::string path = run_dir + "/kernel.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length test must come first, since the copy includes the terminating zero: with a
    // 108-byte sun_path, 107 characters fit and 108 are refused. The comma expression then copies
    // and connects in one condition, so a path too long and a failed connect share one message.
    if (path.size() >= sizeof(addr.sun_path) ||
        (std::memcpy(addr.sun_path, path.c_str(), path.size() + 1),
         ::connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)) {
        std::fprintf(stderr, "velka-sim down: no device runs in %s\n", run_dir.c_str());
        return 1;
    }
    host::wire::send_json(sock.get(), {{"op", "down"}});
    char c;
    // Whatever arrives is thrown away; the loop only blocks until the peer closes the connection
    // or recv fails, so the message below is not printed straight after the request.
    while (::recv(sock.get(), &c, 1, 0) > 0) {
    }
    std::fprintf(stderr, "velka-sim: stopped the device in %s\n", run_dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        // Help that was asked for goes to stdout with status 0; a call without arguments is a
        // usage error, on stderr with status 2.
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    // The command word is dropped, because down would otherwise take it for a board name and up
    // for the board file.
    args.erase(args.begin());
    if (cmd == "up") {
        return up(args);
    }
    if (cmd == "down") {
        return down(args);
    }
    std::fprintf(stderr, "velka-sim: unknown command %s\n%s", cmd.c_str(), kUsage);
    return 2;
}
