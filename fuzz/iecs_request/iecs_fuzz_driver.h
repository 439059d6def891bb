// The driver of the cryptogram and keybox fuzz targets: one arbitrary message from an
// admitted client (the first input byte picks it, the rest is the message) to one of the
// two services, with the anchor-core port played in-process by the simulated peer's logic.
// Whatever the bytes, the service must not crash, must keep the channel (no negative
// result) and must answer a received message with {cmd | 1, status} or, on status 0, the
// 16-byte header whose length matches the output that follows.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/peers/anchor/anchor_core.h"

namespace iecs_fuzz {

namespace fk = fake_kernel;

struct Target {
    const char *port;
    uint32_t max_msg;
    const app_uuid *const *clients;
    uint32_t client_count;
    int (*serve)(const port_def *port, handle_t chan, void *ctx);
    int receive_failed;  // the service's result after a failed receive
};

inline uint32_t word(const fk::Bytes &b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

inline int run_one(const Target &t, const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 + t.max_msg + 16) {
        return 0;
    }
    fk::reset();
    // Drop an anchor-core channel of the previous input (its handle died with the reset).
    (void)lpb_tesh_get_version(true);
    static sim::anchor::AnchorCore anchor(nlohmann::json::object());
    fk::serve(LPB_TESH_PORT, {[](handle_t srv, const fk::Bytes &req) {
                  sim::anchor::Answer a = anchor.handle(req);
                  if (a.kind == sim::anchor::Answer::kReply) {
                      fk::reply(srv, a.bytes);
                  }
              }});

    const app_uuid &who = *t.clients[data[0] % t.client_count];
    handle_t port = create_port(t.port, 1, t.max_msg, PORT_FROM_SECURE_APPS);
    handle_t client = fk::connect_as(t.port, who);
    app_uuid peer{};
    handle_t server = accept_channel(port, &peer);
    fk::Bytes msg(data + 1, data + size);
    fk::send(client, msg);
    int rc = t.serve(nullptr, server, nullptr);
    fk::Bytes reply;
    bool replied = fk::receive(client, &reply);
    bool received = msg.size() >= 8 && msg.size() <= t.max_msg;
    if (rc < 0 || fk::queued(server) != 0) {
        abort();
    }
    if (!received) {
        if (replied || rc != t.receive_failed) {
            abort();
        }
        return 0;
    }
    if (rc != 0 || !replied || reply.size() < 8 || word(reply, 0) != (word(msg, 0) | 1u)) {
        abort();
    }
    bool ok = word(reply, 4) == 0;
    if (ok ? reply.size() < 16 || word(reply, 8) != reply.size() - 16 || word(reply, 12) != 0
           : reply.size() != 8) {
        abort();
    }
    return 0;
}

}  // namespace iecs_fuzz
