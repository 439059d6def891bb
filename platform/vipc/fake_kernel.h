// An in-process fake of the Velka kernel calls of ipc.h, for unit tests of libvipc and of
// the runtime's service clients. Linked into a test binary in place of the host backend.
//
// What it does not model: blocking. A wait with nothing to report fails at once with
// ERR_TIME_LIMIT (whatever its timeout), so a test runs vipc_event_loop until the fake
// has nothing left to deliver and then inspects the result. Client kinds, queue limits
// and processes are not modelled beyond what the tests script.
#pragma once

#include <velka/ipc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_kernel {

using Bytes = std::vector<uint8_t>;

// Forgets every handle and scripted behaviour.
void reset();

// --- Client side, driven by the test ---

// Queues a connection to a port as the given identity; returns the client's channel
// handle (the server's end appears once the port owner accepts).
handle_t connect_as(const std::string &port, const app_uuid &peer);
// True once the port owner has accepted this client's connection.
bool accepted(handle_t client);
void send(handle_t chan, const Bytes &data);
// Takes the next message queued for this end; false when none.
bool receive(handle_t chan, Bytes *out);
size_t queued(handle_t chan);
// True when the other end of the channel is closed.
bool peer_closed(handle_t chan);
void close(handle_t chan);

// Makes the next wait report `events` for this handle once, on top of what is due.
void inject_events(handle_t handle, uint32_t events);

// --- Scripted services for the client routines of the runtime ---

// A port the test answers itself: every message a client sends on a channel of this
// port reaches `on_request`, which may queue replies with `reply` or close the channel.
struct Service {
    std::function<void(handle_t server_end, const Bytes &request)> on_request;
};
void serve(const std::string &port, Service service);
void reply(handle_t server_end, const Bytes &data);

// --- Failure switches ---

// The next update_handle_set with this op fails with `status`.
void fail_next_update(uint32_t op, int status);
// create_port fails with `status`.
void fail_create_port(int status);
// create_handle_set fails with `status`.
void fail_create_handle_set(int status);

// --- Inspection ---

// Handles in the set, in the order they were added.
std::vector<handle_t> set_members(handle_t set);
// The port created under this name, or NO_HANDLE.
handle_t port_handle(const std::string &name);
int open_handle_count();

}  // namespace fake_kernel
