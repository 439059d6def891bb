/*
 * Runs velka-sim as a child process in its own temporary directory and drives it through the
 * kernel queries of client.h. The constructor writes the board file, forks and execs the
 * simulator, and waits on a pipe for its sign of life. A second child, the janitor, blocks on
 * another pipe whose write end the TestDevice holds, and removes the directory once that end is
 * closed and the simulator has ended. The destructor stops the simulator, removes the directory,
 * then releases and reaps the janitor. A move hands all of this to the new object.
 */
#include "sim/client/test_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simclient {
namespace {

std::string env(const char *name, const std::string &fallback = "") {
    const char *v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

// Waits for a child to end without polling in a loop: a pidfd becomes readable.
bool wait_child(pid_t pid, int timeout_ms, int *status) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n = poll(&p, 1, timeout_ms);
        close(pidfd);
        // The child is not reaped on this path, so the caller still has to end it and wait for it,
        // as stop() does.
        if (n <= 0) {
            return false;
        }
    }
    return waitpid(pid, status, 0) == pid;
}

// The directory for a device's temporary files: under $TMPDIR, else /tmp.
std::string make_temp_dir() {
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    std::string templ = env("TMPDIR", "/tmp") + "/velka-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("can't make a temporary directory in " + env("TMPDIR", "/tmp") +
                                 " (TMPDIR)");
    }
    return templ;
}

// Closes every descriptor above standard error except a and b (-1: none), so that a
// process that never execs holds no channel, port or socket of the test's.
void close_all_but(int a, int b) {
    // With a = 8 and b = 5 the ranges closed are 3-4, 6-7 and 9 upwards. A -1 lies below from and
    // is skipped, and a kept descriptor equal to from has no gap before it to close.
    int lo = std::min(a, b);
    int hi = std::max(a, b);
    int from = 3;
    for (int keep : {lo, hi}) {
        if (keep >= from) {
            if (keep > from) {
                close_range(from, keep - 1, 0);
            }
            from = keep + 1;
        }
    }
    close_range(from, ~0u, 0);
}

// Starts a process that removes dir once this process has let go of `*release` (at the
// device's end or when this process dies, however it dies) and the kernel process has
// ended. Returns its process id, or -1 when there is none (the directory then goes only
// with the destructor).
pid_t start_janitor(const std::string &dir, pid_t kernel, int *release) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    // The janitor is not the simulator's parent and can't use waitpid on it. A pidfd can be polled
    // by any holder and keeps meaning this process even if its number is reused.
    int kernel_fd = static_cast<int>(syscall(SYS_pidfd_open, kernel, 0));
    pid_t pid = fork();
    if (pid != 0) {
        close(fds[0]);
        if (kernel_fd >= 0) {
            close(kernel_fd);
        }
        if (pid < 0) {
            close(fds[1]);
            return -1;
        }
        *release = fds[1];
        return pid;
    }
    // A Ctrl-C or a signal to the test's group must not stop the clean-up.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // While the janitor holds its own copy of the write end, the read below would never see end of
    // file.
    close(fds[1]);
    close_all_but(fds[0], kernel_fd);
    char c;
    // Nothing is written to this pipe. The read returns 0 when the last write end closes, which
    // the system also does for a process that dies.
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    // The simulator may still be writing into the directory, so its end comes before the removal.
    if (kernel_fd >= 0) {
        pollfd p{kernel_fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // _exit skips the exit handlers and buffered output that fork copied from the test process.
    _exit(0);
}

}  // namespace

std::string bin_dir() {
    return env("VELKA_BIN_DIR", VELKA_BUILD_BIN_DIR);
}

std::string source_dir() {
    return env("VELKA_SOURCE_DIR", VELKA_BUILD_SOURCE_DIR);
}

nlohmann::json TestDevice::load_board(const std::string &path, const nlohmann::json &overrides) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("can't read board " + path);
    }
    // The last argument turns exceptions off; bad JSON then gives a discarded value.
    nlohmann::json board = nlohmann::json::parse(in, nullptr, false);
    if (board.is_discarded()) {
        throw std::runtime_error("board " + path + " is not valid JSON");
    }
    // Patched before the base_dir check, so an override can set base_dir, and a null override
    // deletes it and brings the default back.
    board.merge_patch(overrides);
    if (!board.contains("base_dir")) {
        board["base_dir"] = std::filesystem::absolute(path).parent_path().string();
    }
    return board;
}

TestDevice::TestDevice(nlohmann::json board) {
    tmp_ = make_temp_dir();
    run_dir_ = tmp_ + "/run";
    state_dir_ = tmp_ + "/state";
    if (!board.contains("base_dir")) {
        board["base_dir"] = source_dir() + "/sim/boards";
    }
    std::string board_path = tmp_ + "/board.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the fork.
    std::ofstream(board_path) << board.dump(2);

    std::string velka_sim = bin_dir() + "/velka-sim";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    bool verbose = env("VELKA_TEST_VERBOSE") == "1";
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A test that dies must not leave its device running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The simulator expects the pipe at descriptor 3, open across exec. dup2 clears
        // close-on-exec on its copy, but does nothing when source and target are equal, so that
        // case clears the flag by hand.
        if (ready[1] == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(ready[1], 3);
        }
        std::string fd = "3";
        std::vector<const char *> argv = {
            velka_sim.c_str(), "up",          board_path.c_str(), "--run-dir",
            run_dir_.c_str(),  "--state-dir", state_dir_.c_str(), "--ready-fd",
            fd.c_str()};
        if (!verbose) {
            argv.push_back("--quiet");
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        argv.push_back(nullptr);
        execv(velka_sim.c_str(), const_cast<char *const *>(argv.data()));
        // Reached only when execv fails. The exit closes the pipe, and the parent reads end of
        // file instead of waiting out its time limit.
        _exit(127);
    }
    // The parent's copy has to go first, or a simulator that dies early would not show as end of
    // file.
    close(ready[1]);
    if (env("VELKA_KEEP_TMP") != "1") {
        janitor_ = start_janitor(tmp_, pid_, &release_fd_);
    }
    pollfd p{ready[0], POLLIN, 0};
    char buf[16] = {};
    // Any byte means up; end of file means the child ended without reporting. The 20 s leave room
    // for the 10 s after which the kernel reports up regardless.
    bool up = poll(&p, 1, 20000) > 0 && read(ready[0], buf, sizeof(buf)) > 0;
    close(ready[0]);
    if (!up) {
        int st = 0;
        // No destructor runs for an object whose constructor throws, so the child is reaped here
        // and the janitor, if there is one, is released to remove the directory.
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        if (release_fd_ >= 0) {
            close(release_fd_);
            release_fd_ = -1;
            waitpid(janitor_, nullptr, 0);
        }
        throw std::runtime_error(
            "velka-sim did not come up (set VELKA_TEST_VERBOSE=1 to see why, VELKA_KEEP_TMP=1 "
            "to keep its board " +
            board_path + ")");
    }
}

TestDevice::TestDevice(TestDevice &&other) noexcept
    : tmp_(std::move(other.tmp_)),
      run_dir_(std::move(other.run_dir_)),
      state_dir_(std::move(other.state_dir_)),
      pid_(other.pid_),
      exit_status_(other.exit_status_),
      janitor_(other.janitor_),
      release_fd_(other.release_fd_) {
    // These values turn the moved-from destructor into a no-op. tmp_ is cleared explicitly because
    // a moved-from string has no guaranteed content.
    other.pid_ = -1;
    other.tmp_.clear();
    other.janitor_ = -1;
    other.release_fd_ = -1;
}

TestDevice::~TestDevice() {
    stop();
    if (!tmp_.empty() && env("VELKA_KEEP_TMP") != "1") {
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
    // The janitor ends only after this close, so waiting for it first would hang.
    if (release_fd_ >= 0) {
        close(release_fd_);
    }
    if (janitor_ > 0) {
        waitpid(janitor_, nullptr, 0);
    }
}

int TestDevice::stop() {
    if (pid_ <= 0) {
        return exit_status_;
    }
    nlohmann::json reply;
    // The reply doesn't matter, hence the timeout of 0; the end of the process is the real answer.
    query(run_dir_, {{"op", "down"}}, &reply, 0);
    int st = 0;
    if (!wait_child(pid_, 10000, &st)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    // A simulator killed by SIGKILL (9) gives 137.
    exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return exit_status_;
}

std::unique_ptr<Client> TestDevice::join(const std::string &identity) const {
    int status = 0;
    auto c = Client::join(run_dir_, identity, &status);
    if (!c) {
        throw std::runtime_error("can't join as " + identity + ": status " +
                                 std::to_string(status));
    }
    return c;
}

std::string TestDevice::log(const std::string &program) const {
    // A log that can't be opened reads as an empty string.
    std::ifstream in(run_dir_ + "/logs/" + program + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TestDevice::wait_log(const std::string &program, const std::string &text,
                          int timeout_ms) const {
    nlohmann::json reply;
    return query(run_dir_, {{"op", "wait_log"}, {"program", program}, {"text", text}}, &reply,
                 timeout_ms) &&
           reply.value("status", -1) == 0;
}

int TestDevice::wait_exit(const std::string &program, int timeout_ms) const {
    nlohmann::json reply;
    // No reply, a refused request and a reply without "exit_status" all give -1.
    if (!query(run_dir_, {{"op", "wait_exit"}, {"program", program}}, &reply, timeout_ms) ||
        reply.value("status", -1) != 0) {
        return -1;
    }
    return reply.value("exit_status", -1);
}

nlohmann::json TestDevice::status() const {
    nlohmann::json s;
    if (!device_status(run_dir_, &s)) {
        throw std::runtime_error("the device in " + run_dir_ + " does not answer");
    }
    return s;
}

}  // namespace simclient
