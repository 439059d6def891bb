// System-test fixture: boots a simulated device in a fresh temporary run and state
// directory and stops it when it goes out of scope.
//
//   simclient::TestDevice dev(board_json);          // or TestDevice::from_file(...)
//   auto c = dev.join("client-1");                    // an identity of the board's "clients"
//   handle_t ch = c->connect("com.corvale.velka.echo");
//   simclient::send(ch, {1, 2, 3});
//   simclient::Message m;  simclient::receive(ch, &m);
//   EXPECT_TRUE(dev.wait_log("echo", "echo: serving"));
//   EXPECT_EQ(dev.wait_exit("echo-client"), 0);
//
// The constructor returns once the device is up: every program at once waits in its event
// loop (its first wait on a handle set), waits in connect_port for a port that doesn't exist
// yet, or has ended (after 10 s the kernel calls it up regardless). So a test may connect
// to a program's ports at once, or play a port that a program waits for.
//
// The board is a JSON object as in sim/boards/BOARDS.md. Relative file paths in it resolve
// against its "base_dir", which defaults to $VELKA_SOURCE_DIR/sim/boards (from_file: the
// board file's directory). Program binaries come from bin_dir(). Every constructor failure throws
// std::runtime_error. Set VELKA_TEST_VERBOSE=1 to see the programs' output on stderr,
// VELKA_KEEP_TMP=1 to keep the temporary directory. The directory is made under $TMPDIR (else /tmp)
// and removed with the TestDevice, or by a small helper process once the test process has died. The
// device stops by itself when the thread that created the TestDevice ends (a crashed test leaves
// nothing running), so create it on the test's own thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/client.h"

namespace simclient {

// Where tests find the programs and the source tree: $VELKA_BIN_DIR and $VELKA_SOURCE_DIR
// (CTest sets them), else the build's own bin directory and the tree it was built from, so
// that a test binary also runs by hand.
std::string bin_dir();
std::string source_dir();

class TestDevice {
public:
    explicit TestDevice(nlohmann::json board);
    // A board file with a JSON merge patch applied (RFC 7386: objects merge, null deletes).
    static nlohmann::json load_board(const std::string &path,
                                     const nlohmann::json &overrides = nlohmann::json::object());
    static TestDevice from_file(const std::string &path,
                                const nlohmann::json &overrides = nlohmann::json::object()) {
        return TestDevice(load_board(path, overrides));
    }
    TestDevice(TestDevice &&other) noexcept;
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;
    ~TestDevice();

    const std::string &run_dir() const {
        return run_dir_;
    }
    const std::string &state_dir() const {
        return state_dir_;
    }

    // Joins as an identity of the board's "clients"; throws std::runtime_error when refused.
    std::unique_ptr<Client> join(const std::string &identity) const;
    // Everything the program has written to stderr (and stdout) so far.
    std::string log(const std::string &program) const;
    // Waits until a line of the program's log contains text. False after timeout_ms or when
    // the program's output ended without such a line.
    bool wait_log(const std::string &program, const std::string &text,
                  int timeout_ms = 10000) const;
    // Waits for the program to end: its exit status (128 + signal when killed), or -1 after
    // timeout_ms.
    int wait_exit(const std::string &program, int timeout_ms = 10000) const;
    // The kernel's status record (see device_status in client.h).
    nlohmann::json status() const;

    // Stops the device (idempotent); velka-sim's exit status.
    int stop();
    // velka-sim's process id (-1 once stopped), for tests that signal it.
    pid_t kernel_pid() const {
        return pid_;
    }

private:
    std::string tmp_;
    std::string run_dir_;
    std::string state_dir_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    pid_t janitor_ = -1;   // removes tmp_ should this process die without the destructor
    int release_fd_ = -1;  // closing it lets the janitor go ahead
};

}  // namespace simclient
