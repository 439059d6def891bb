// velkactl's link to a running device, for every command: the run directory, the
// kernel's status record, joining as a client identity, and request/reply exchanges on a
// service's channel. Each prints its own error on inv.err.
#pragma once

#include <velka/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/client.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"

namespace velkactl {

// The kernel's status record; nullopt (after an error line) when no device answers.
std::optional<nlohmann::json> device_status(Invocation &inv);

// Joins the device as a client identity of the board; null after an error line.
std::unique_ptr<simclient::Client> join_as(Invocation &inv, const std::string &identity);

// Takes the "--as ID" option every client command needs; nullopt after a usage error
// (*status set to the exit status).
std::optional<std::string> take_identity(Invocation &inv, int *status);

// A service velkactl talks to: its port, how error lines name it ("the key service
// closed the channel without a reply") and how long a reply may take.
struct Service {
    std::string port;
    std::string name;
    int32_t timeout_ms = 10000;
};

// A channel handle of this process, closed when the Channel goes.
class Channel {
public:
    Channel() = default;
    explicit Channel(handle_t handle) : handle_(handle) {}
    Channel(Channel &&other) noexcept : handle_(other.release()) {}
    Channel &operator=(Channel &&other) noexcept;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    ~Channel() {
        reset();
    }

    bool is_open() const {
        return handle_ >= 0;
    }
    handle_t get() const {
        return handle_;
    }
    handle_t release();
    void reset();

private:
    handle_t handle_ = NO_HANDLE;
};

// The one error line of every command for a port that does not serve the identity:
// "velkactl: PORT refused identity 'ID' (the identity may not be on the port's access
// list)". Returns kExitFailed.
int refused_identity(Invocation &inv, const std::string &port, const std::string &identity);

// Connects the client (joined as identity) to port; a closed Channel after an error line.
Channel connect_port(Invocation &inv, simclient::Client &client, const std::string &identity,
                     const std::string &port, uint32_t flags = 0);

// Sends one message on chan; kExitOk, or kExitFailed after an error line. A service that
// closed the channel before reading anything refused the identity.
int send_message(Invocation &inv, handle_t chan, const Service &service,
                 const std::string &identity, const Bytes &message,
                 const std::vector<handle_t> &handles = {});

// Waits for the next reply on chan; kExitOk and *reply, or kExitFailed after an error line.
int receive_reply(Invocation &inv, handle_t chan, const Service &service,
                  const std::string &identity, simclient::Message *reply);

// Sends request (with handles) on chan and waits for its reply, as receive_reply.
int send_request(Invocation &inv, handle_t chan, const Service &service,
                 const std::string &identity, const Bytes &request,
                 const std::vector<handle_t> &handles, simclient::Message *reply);

// Joins as identity, sends one request on a fresh channel to the service and returns its
// reply's bytes (handles it carried are closed); kExitOk, or an exit status after an
// error line.
int call_service(Invocation &inv, const std::string &identity, const Service &service,
                 const Bytes &request, Bytes *reply);

}  // namespace velkactl
