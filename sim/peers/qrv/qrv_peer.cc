// The simulated security chip's proxy "com.corvale.lpb.qrv", a Velka program of the device
// (request logic in chip_proxy.h). After every request it rewrites RUN/chip-state.json with
// the chip's record; with a "record_file" setting it also appends each request in hex.
//
// Not modelled: the chip's apps beyond the two commands the key service calls, and any
// state that outlives the run (every boot starts with nothing provisioned).
#define LOG_TAG "chip-proxy"

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/vipc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "sim/common/hex.h"
#include "sim/peers/common/peer_runtime.h"
#include "sim/peers/qrv/chip_proxy.h"

namespace {

constexpr uint32_t kQueueLen = 1;

std::unique_ptr<sim::qrv::ChipProxy> g_chip;

std::string in_run_dir(const std::string &path) {
    return !path.empty() && path[0] == '/' ? path : host::run_dir() + "/" + path;
}

void record(const std::vector<uint8_t> &request) {
    if (g_chip->record_file().empty()) {
        return;
    }
    std::ofstream out(in_run_dir(g_chip->record_file()), std::ios::app);
    out << sim::to_hex(request) << "\n";
}

// Replaced whole, so that a reader never sees half a record.
void write_state() {
    std::string path = host::run_dir() + "/chip-state.json";
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << g_chip->state().dump(2) << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

int on_connect(handle_t, const app_uuid *) {
    return g_chip->admit_channel() ? 0 : ERR_NOT_ALLOWED;
}

int on_message(handle_t chan) {
    std::vector<uint8_t> request(sim::qrv::kMaxMessage);
    int len = sim::peer::recv_request(LOG_TAG, chan, 0, request.data(), sim::qrv::kMaxMessage);
    if (len < 0) {
        return len;
    }
    request.resize(static_cast<size_t>(len));
    record(request);
    sim::qrv::Answer answer = g_chip->handle(request);
    write_state();
    switch (answer.kind) {
        case sim::qrv::Answer::kHang:
            return 0;
        case sim::qrv::Answer::kClose:
            return ERR_CHANNEL_CLOSED;
        case sim::qrv::Answer::kReply:
            break;
    }
    if (answer.delay_ms > 0) {
        // A slow chip: the answer comes after the caller's wait may have given up.
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
    }
    int sent = sim::peer::send_reply(LOG_TAG, chan, answer.bytes);
    return sent < 0 ? sent : 0;
}

bool start() {
    g_chip = std::make_unique<sim::qrv::ChipProxy>(host::program_settings());
    write_state();
    return true;
}

const sim::peer::PeerService kService = {
    LOG_TAG,   "qrv_peer", sim::qrv::kPortName, sim::qrv::kMaxMessage,
    kQueueLen, start,      on_connect,          on_message};

}  // namespace

int main() {
    return sim::peer::run_peer(kService);
}
