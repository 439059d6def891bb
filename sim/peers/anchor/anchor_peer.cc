// The simulated security anchor core's provisioning service "com.corvale.velka.lpb.tesh",
// a Velka program of the device (request logic in anchor_core.h). Every request it
// receives is appended, in hex, as one line to RUN/anchor-requests.log, so that tests can
// check the bytes a client sent; supplied private keys appear there as "<private key>"
// unless the settings say "record_private_keys": true.
//
// Not modelled: rollback versions that change while the device runs.
#define LOG_TAG "anchor"

#include <velka/ipc.h>
#include <velka/vipc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/lpb_tesh/lpb_tesh_msg.h"
#include "platform/host/host.h"
#include "sim/peers/anchor/anchor_core.h"
#include "sim/peers/common/peer_runtime.h"

namespace {

constexpr uint32_t kMaxMessage = 4096;
constexpr uint32_t kQueueLen = 1;

std::unique_ptr<sim::anchor::AnchorCore> g_core;

void record(const std::vector<uint8_t> &request) {
    std::ofstream out(host::run_dir() + "/anchor-requests.log", std::ios::app);
    out << g_core->request_record(request) << "\n";
}

int on_connect(handle_t, const app_uuid *) {
    return g_core->refuse_channel() ? ERR_NOT_ALLOWED : 0;
}

int on_message(handle_t chan) {
    std::vector<uint8_t> request(kMaxMessage);
    int len = sim::peer::recv_request(LOG_TAG, chan, 0, request.data(), kMaxMessage);
    if (len < 0) {
        return len;
    }
    request.resize(static_cast<size_t>(len));
    record(request);

    sim::anchor::Answer answer = g_core->handle(request);
    switch (answer.kind) {
        case sim::anchor::Answer::kHang:
            return 0;
        case sim::anchor::Answer::kClose:
            return ERR_CHANNEL_CLOSED;
        case sim::anchor::Answer::kReply:
            break;
    }
    int sent = sim::peer::send_reply(LOG_TAG, chan, answer.bytes);
    return sent < 0 ? sent : 0;
}

bool start() {
    g_core = std::make_unique<sim::anchor::AnchorCore>(host::program_settings());
    return true;
}

const sim::peer::PeerService kService = {LOG_TAG,   "anchor_peer", LPB_TESH_PORT, kMaxMessage,
                                         kQueueLen, start,         on_connect,    on_message};

}  // namespace

int main() {
    return sim::peer::run_peer(kService);
}
