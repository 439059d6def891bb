// Host-side extras of the per-process platform library: what the launcher told this
// program, kernel sessions for outside clients, and handles made from descriptors.
// Peers, models, tools and tests use this header; program code under app/ never does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <velka/types.h>

namespace host {

// One connection to the host kernel with its own identity. Every program has one from
// its launch; an outside client (a tool, a test) joins a running device for each identity.
class Session;

// Joins the device whose kernel listens in run_dir, claiming a client identity that the
// board lists. Returns null and sets *status (ERR_NOT_FOUND: no device, ERR_ACCESS_DENIED:
// the board does not let clients claim that identity).
std::shared_ptr<Session> session_join(const std::string &run_dir, const std::string &identity,
                                      int *status);
// The kernel calls on a given session.
int session_create_port(Session &s, const char *name, uint32_t queue_len, uint32_t max_msg_size,
                        uint32_t client_kinds);
int session_connect(Session &s, const char *name, uint32_t flags);
// The identity the kernel gave this session.
app_uuid session_uuid(const Session &s);
// Makes create_port and connect_port of this process use this session (null: the launch
// session again). For tests that run program library code in-process as a client.
void set_default_session(std::shared_ptr<Session> s);

// What the launcher told this program (empty outside a device).
const nlohmann::json &program_settings();
std::string program_name();
// The uuid of an identity of the board by its label; false when the board has none.
bool identity_uuid(const std::string &label, app_uuid *out);
std::string run_dir();
std::string state_dir();

// Turns a descriptor of a memory object into a memory handle (taking the descriptor).
int memory_handle_from_fd(int fd, bool writable);
// The descriptor behind a handle (still owned by the handle), or -1.
int handle_fd(int handle);

}  // namespace host
