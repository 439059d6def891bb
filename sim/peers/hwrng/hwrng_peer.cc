// The simulated hardware random-number service "com.corvale.velka.hwrng", a Velka
// program of the device. A request is one u32 byte count; the replies are raw bytes until
// the count is met. Its failure modes come from the board (see hwrng_behaviour.h).
//
// Not modelled: entropy health tests, rate limits, a hardware FIFO.
#define LOG_TAG "hwrng"

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/vipc.h>

#include <cstdlib>
#include <string>

#include "platform/host/host.h"
#include "sim/peers/hwrng/hwrng_behaviour.h"

namespace {

constexpr char kPortName[] = "com.corvale.velka.hwrng";
// Room for a request and for an oversize reply of a full chunk.
constexpr uint32_t kMaxMessage = 2 * hwrng_peer::kMaxChunk;
constexpr uint32_t kQueueLen = 8;
// How long a reply may wait for room in the client's queue before the channel goes.
constexpr int32_t kSendWaitMs = 5000;

hwrng_peer::Settings g_settings;
hwrng_peer::ByteSource *g_source = nullptr;

// Sends one reply, waiting for room when the client's queue is full.
int send_reply(handle_t chan, const std::vector<uint8_t> &reply) {
    for (;;) {
        int rc = vipc_send1(chan, reply.data(), static_cast<uint32_t>(reply.size()));
        if (rc != ERR_BUSY) {
            return rc;
        }
        wait_event evt = {};
        rc = wait_handle(chan, &evt, kSendWaitMs);
        if (rc < 0) {
            return rc;
        }
        if ((evt.event & EVT_HANGUP) != 0) {
            return ERR_CHANNEL_CLOSED;
        }
    }
}

int on_message(const port_def *, handle_t chan, void *) {
    uint32_t count = 0;
    int rc = vipc_recv1(chan, sizeof(count), &count, sizeof(count));
    if (rc < 0) {
        VLOG("bad request (%d)\n", rc);
        return rc;
    }
    hwrng_peer::Answer answer = hwrng_peer::answer_request(g_settings, *g_source, count);
    for (const std::vector<uint8_t> &reply : answer.replies) {
        rc = send_reply(chan, reply);
        if (rc < 0) {
            VLOG("failed (%d) to send a reply\n", rc);
            return rc;
        }
    }
    return answer.close_channel ? ERR_CHANNEL_CLOSED : 0;
}

const port_access kAccess = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};
const port_def kPort = {kPortName, kMaxMessage, kQueueLen, &kAccess, nullptr};
const service_callbacks kCallbacks = {nullptr, on_message, nullptr, nullptr, nullptr};

}  // namespace

int main() {
    std::string error;
    if (!hwrng_peer::parse_settings(host::program_settings(), &g_settings, &error)) {
        VLOG("bad settings: %s\n", error.c_str());
        return 1;
    }
    static hwrng_peer::ByteSource source(g_settings);
    g_source = &source;
    vipc_handle_set *hset = nullptr;
    int rc = vipc_hset_create(&hset);
    if (rc < 0) {
        VLOG("failed (%d) to create the handle set\n", rc);
        return rc;
    }
    rc = vipc_add_service(hset, &kPort, 1, 0, &kCallbacks);
    if (rc < 0) {
        VLOG("failed (%d) to register %s\n", rc, kPortName);
        return rc;
    }
    return vipc_event_loop(hset);
}
