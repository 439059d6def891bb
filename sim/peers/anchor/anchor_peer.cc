// The simulated security anchor core's provisioning service "com.corvale.velka.lpb.tesh",
// a Velka program of the device (request logic in anchor_core.h). Every request it
// receives is appended, in hex, as one line to RUN/anchor-requests.log, so that tests can
// check the bytes a client sent.
//
// Not modelled: the device's P-256 key (public keys and key exchanges are answered with
// ERR_NOT_SUPPORTED), and rollback versions that change while the device runs.
#define LOG_TAG "anchor"

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/vipc.h>

#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/peers/anchor/anchor_core.h"

namespace {

constexpr char kPortName[] = "com.corvale.velka.lpb.tesh";
constexpr uint32_t kMaxMessage = 4096;
constexpr uint32_t kQueueLen = 1;

std::unique_ptr<sim::anchor::AnchorCore> g_core;

void record(const std::vector<uint8_t> &request) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (uint8_t b : request) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    std::ofstream out(host::run_dir() + "/anchor-requests.log", std::ios::app);
    out << line << "\n";
}

int on_connect(const port_def *, handle_t, const app_uuid *, void **) {
    return g_core->refuse_channel() ? ERR_NOT_ALLOWED : 0;
}

int on_message(const port_def *, handle_t chan, void *) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc < 0) {
        return rc;
    }
    std::vector<uint8_t> request(info.len);
    iov_entry iov = {request.data(), request.size()};
    msg_desc msg = {1, &iov, 0, nullptr};
    rc = read_msg(chan, info.msg_id, 0, &msg);
    retire_msg(chan, info.msg_id);
    if (rc < 0) {
        return rc;
    }
    request.resize((size_t)rc);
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
    rc = vipc_send1(chan, answer.bytes.data(), (uint32_t)answer.bytes.size());
    if (rc < 0) {
        VLOG("failed (%d) to send a reply\n", rc);
    }
    return rc;
}

const port_access kAccess = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};
const port_def kPort = {kPortName, kMaxMessage, kQueueLen, &kAccess, nullptr};
const service_callbacks kCallbacks = {on_connect, on_message, nullptr, nullptr, nullptr};

}  // namespace

int main() {
    try {
        g_core = std::make_unique<sim::anchor::AnchorCore>(host::program_settings());
    } catch (const std::exception &e) {
        VLOG("bad settings: %s\n", e.what());
        return 1;
    }
    vipc_handle_set *hset = nullptr;
    int rc = vipc_hset_create(&hset);
    if (rc < 0) {
        return rc;
    }
    rc = vipc_add_service(hset, &kPort, 1, 0, &kCallbacks);
    if (rc < 0) {
        VLOG("failed (%d) to create %s\n", rc, kPortName);
        return rc;
    }
    VLOG("serving %s\n", kPortName);
    return vipc_event_loop(hset);
}
