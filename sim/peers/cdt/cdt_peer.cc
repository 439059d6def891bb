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

int on_message(handle_t chan) {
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

bool start() {
    return sim::peer::load_settings(LOG_TAG, cdt_peer::parse_settings, &g_settings);
}

const sim::peer::PeerService kService = {LOG_TAG,   "cdt_peer", kPortName, kMaxMessage,
                                         kQueueLen, start,      nullptr,   on_message};

}  // namespace

int main() {
    return sim::peer::run_peer(kService);
}
