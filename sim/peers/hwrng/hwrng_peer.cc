// The simulated hardware random-number service "com.corvale.velka.hwrng", a Velka
// program of the device. A request is one u32 byte count; the replies are raw bytes until
// the count is met. Its failure modes come from the board (see hwrng_behaviour.h).
//
// Not modelled: entropy health tests, rate limits, a hardware FIFO.
#define LOG_TAG "hwrng"

#include <velka/ipc.h>
#include <velka/vipc.h>

#include <vector>

#include "sim/peers/common/peer_runtime.h"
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

int on_message(handle_t chan) {
    uint32_t count = 0;
    int rc = sim::peer::recv_request(LOG_TAG, chan, sizeof(count), &count, sizeof(count));
    if (rc < 0) {
        return rc;
    }
    hwrng_peer::Answer answer = hwrng_peer::answer_request(g_settings, *g_source, count);
    for (const std::vector<uint8_t> &reply : answer.replies) {
        rc = sim::peer::send_reply(LOG_TAG, chan, reply, kSendWaitMs);
        if (rc < 0) {
            return rc;
        }
    }
    return answer.close_channel ? ERR_CHANNEL_CLOSED : 0;
}

bool start() {
    if (!sim::peer::load_settings(LOG_TAG, hwrng_peer::parse_settings, &g_settings)) {
        return false;
    }
    static hwrng_peer::ByteSource source(g_settings);
    g_source = &source;
    return true;
}

const sim::peer::PeerService kService = {LOG_TAG,   "hwrng_peer", kPortName, kMaxMessage,
                                         kQueueLen, start,        nullptr,   on_message};

}  // namespace

int main() {
    return sim::peer::run_peer(kService);
}
