// The simulated kernel CDT flag service "com.corvale.velka.kernel.cdt", a Velka program of
// the device. Board settings (see cdt_behaviour.h), for example:
//
//   {"name": "cdt", "binary": "cdt_peer", ...,
//    "settings": {"flags": {"0": 1, "13": 1},
//                 "faults": {"13": {"mode": "fail", "status": -17}}}}
//
// Flag 0 tells vaultcore whether 8 or 16 identity bytes enter a derivation; flag 13 tells
// fusewarden whether the device is ready for provision.
//
// Not modelled: where the kernel takes the flag values from, and any flag beyond those the
// board lists.
#define LOG_TAG "cdt"

#include <velka/ipc.h>
#include <velka/vipc.h>

#include <vector>

#include "sim/peers/cdt/cdt_behaviour.h"
#include "sim/peers/common/peer_runtime.h"

namespace {

constexpr char kPortName[] = "com.corvale.velka.kernel.cdt";
constexpr uint32_t kMaxMessage = 64;
constexpr uint32_t kQueueLen = 4;

cdt_peer::Settings g_settings;

int on_message(const port_def *, handle_t chan, void *) {
    std::vector<uint8_t> request(kMaxMessage);
    int rc = sim::peer::recv_request(LOG_TAG, chan, 0, request.data(), kMaxMessage);
    if (rc < 0) {
        return rc;
    }
    request.resize(static_cast<size_t>(rc));
    cdt_peer::Answer answer = cdt_peer::answer_request(g_settings, request);
    if (answer.close_channel) {
        return ERR_CHANNEL_CLOSED;
    }
    if (!answer.reply) {
        return 0;  // hang: keep the channel, never answer
    }
    rc = sim::peer::send_reply(LOG_TAG, chan, *answer.reply);
    return rc < 0 ? rc : 0;
}

const port_access kAccess = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};
const port_def kPort = {kPortName, kMaxMessage, kQueueLen, &kAccess, nullptr};
const service_callbacks kCallbacks = {nullptr, on_message, nullptr, nullptr, nullptr};

}  // namespace

int main() {
    if (!sim::peer::load_settings(LOG_TAG, cdt_peer::parse_settings, &g_settings)) {
        return 1;
    }
    vipc_handle_set *hset = nullptr;
    if (sim::peer::open_service(LOG_TAG, kPort, kCallbacks, &hset) != 0) {
        return 1;
    }
    return vipc_event_loop(hset);
}
