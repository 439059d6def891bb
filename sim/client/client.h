// Client library for tools and tests: join a running simulated device as an identity the
// board lets outside clients claim, connect to its ports, exchange messages with handles,
// share memory, or create a port and play a peer byte for byte.
//
// Handles are ordinary handle_t values of this process: the Velka calls (send_msg,
// wait_handle, close_handle, ...) work on them as well as the helpers below. Several
// Clients may live in one process, each its own kernel session with its own identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velka/ipc.h>

namespace host {
class Session;
}

namespace simclient {

class Client {
public:
    // Joins the device in run_dir as identity (a label of the board's "clients"). Returns
    // null and sets *status when it can't: ERR_NOT_FOUND (no device), ERR_ACCESS_DENIED.
    static std::unique_ptr<Client> join(const std::string &run_dir, const std::string &identity,
                                        int *status = nullptr);

    // A channel handle or a negative status. CONNECT_AWAIT_PORT waits for a port that does
    // not exist yet; ERR_ACCESS_DENIED when the port does not admit this identity's kind.
    handle_t connect(const std::string &port, uint32_t flags = CONNECT_AWAIT_PORT);
    // A port handle or a negative status (ERR_ALREADY_EXISTS for a taken name).
    handle_t create_port(const std::string &name, uint32_t queue_len, uint32_t max_msg_size,
                         uint32_t client_kinds);
    app_uuid uuid() const;
    // Makes connect_port/create_port of this process go through this client (for library
    // code run in-process as this identity). Undone by ~Client.
    void make_default();

    ~Client();

private:
    std::shared_ptr<host::Session> session_;
    bool is_default_ = false;
};

// One received message.
struct Message {
    std::vector<uint8_t> data;
    std::vector<handle_t> handles;  // became handles of this process
};

// Sends one message; the bytes sent or a negative status.
int send(handle_t chan, const std::vector<uint8_t> &data,
         const std::vector<handle_t> &handles = {});
// Waits up to timeout_ms for the next message, reads it whole with its handles and
// retires it. 0, ERR_TIME_LIMIT, ERR_CHANNEL_CLOSED (hang-up, nothing queued), or a status.
int receive(handle_t chan, Message *out, int32_t timeout_ms = 10000);
// Waits for a port's next connection and accepts it: a channel handle or a status.
handle_t accept(handle_t port, app_uuid *peer = nullptr, int32_t timeout_ms = 10000);
// The events of one wait on a handle (0 and *events set, or a status such as ERR_TIME_LIMIT).
int wait_events(handle_t h, uint32_t *events, int32_t timeout_ms);

// Memory to share with a program: a memfd sealed against shrinking, mapped read-write
// here. A read-only share sends a descriptor opened read-only, so the receiver can't write
// it whatever it asks for.
struct SharedMemory {
    handle_t handle = NO_HANDLE;  // send this one
    uint8_t *data = nullptr;
    size_t size = 0;
};
int share_memory(size_t size, bool writable, SharedMemory *out);
// Unmaps and closes the handle.
void release(SharedMemory *mem);

// Kernel queries for tools (no identity needed). query() sends one request and waits up to
// timeout_ms (-1: forever) for its reply; false when there is no device or no reply.
bool query(const std::string &run_dir, const nlohmann::json &request, nlohmann::json *reply,
           int timeout_ms = -1);
// {"board", "run_dir", "state_dir", "up", "programs": [{"name", "identity", "pid", "state",
// "exit_status"?, "signal"?, "log"}], "ports": [{"name", "owner", "queue_len", "max_size",
// "kinds"}], "clients": [...]}; "up" is "starting", "settled" (every program in its event
// loop, parked on a missing port or ended) or "time limit" (up after 10 s regardless); false
// when no device answers.
bool device_status(const std::string &run_dir, nlohmann::json *out);

std::string hex(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> from_hex(const std::string &text);  // empty on bad input

}  // namespace simclient
