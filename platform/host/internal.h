// Pieces of the host library that its source files share; not for outside use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/host/chan_proto.h"
#include "platform/host/host.h"
#include "platform/host/host_regions.h"
#include "platform/host/uuid_text.h"
#include "platform/host/wire.h"

namespace host {

class Session {
public:
    explicit Session(UniqueFd ctl) : ctl_(std::move(ctl)) {}

    // Sends one request and waits for its reply. ERR_CHANNEL_CLOSED when the kernel is gone.
    int request(const nlohmann::json &req, nlohmann::json *reply, std::vector<UniqueFd> *fds);
    // The same for a binary request: the reply's bytes go to reply (at most cap), *got says
    // how many came.
    int request(const void *req, size_t len, void *reply, size_t cap, size_t *got,
                std::vector<UniqueFd> *fds);
    // The first message of a launch session: what the launcher tells the program.
    bool read_launch_info(nlohmann::json *out);
    // Sends a notice that has no reply.
    void notify(const nlohmann::json &msg);

    app_uuid uuid{};
    uint32_t kind = 0;  // PORT_FROM_SECURE_APPS or PORT_FROM_NORMAL_WORLD

private:
    UniqueFd ctl_;
    std::mutex mu_;
};

namespace internal {

// The session create_port and connect_port use, or null outside a device.
std::shared_ptr<Session> default_session();
// The launch message of this program (an empty object outside a device).
const nlohmann::json &launch_info();
// Tells the kernel, once, that this launched program waits in its event loop: a device
// counts as up when every program does (or waits for a port, or has ended).
void note_event_loop();
// Asks the kernel to cut the device's power (every program ends at once) and ends this
// process; never returns.
[[noreturn]] void power_off_device();

// Region table from the launch message (mem.cc).
void install_launch_regions(const nlohmann::json &info);

// A memory handle's descriptor and rights; false when h is not a memory handle.
bool memory_handle(int h, int *fd, bool *writable);

// Registers the two ends of a new channel from the kernel (handle_table.cc): its socket
// and its shared page with the kernel's number for it.
int channel_from_fds(UniqueFd chan, UniqueFd shared, int side, uint32_t queue_len,
                     uint32_t max_size, uint64_t page_id);
int port_from_fd(UniqueFd fd, uint32_t queue_len, uint32_t max_size);

}  // namespace internal
}  // namespace host
