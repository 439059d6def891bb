// The simulated kernel SMC service "com.corvale.velka.kernel.smc" with LDFW behind it, a
// Velka program of the device (ldfw.h says what it answers and how it fails). It serves any
// number of channels, each for as long as its client keeps it (vaultcore holds one for good;
// irisgate opens one per call), and any number of calls per channel.
//
// Settings (the board's program entry):
//   "fail":        failure rules, as ldfw.h describes.
//   "record_file": a file name in the run directory. Every call is appended to it as one
//                  JSON object per line, flushed at once so that a test in another process
//                  reads the calls in order: {"len", "fid", "args": [a1, a2, a3], "prot_id",
//                  "enable", "result", "status", "protected", "action": "reply" | "close",
//                  "reply_size", "chan"} (fields that do not apply are left out).
//
// Who may make an SMC: the identities of its "clients" setting (the peer skeleton refuses
// every other caller at connect).
//
// Not modelled: secure-monitor calls other than LDFW's protection switch (answered as not
// supported).
#define LOG_TAG "smc"

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/smc.h>
#include <velka/vipc.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/host/host.h"
#include "sim/peers/common/peer_runtime.h"
#include "sim/peers/smc/ldfw.h"

namespace {

// Room for a request and for an oversized one, which is answered ERR_BAD_LEN.
constexpr uint32_t kMaxMessage = 64;
constexpr uint32_t kQueueLen = 8;

std::unique_ptr<sim::smc::Ldfw> g_ldfw;
FILE *g_record = nullptr;

void record_call(handle_t chan, nlohmann::json rec) {
    if (g_record == nullptr) {
        return;
    }
    rec["chan"] = chan;
    std::fprintf(g_record, "%s\n", rec.dump().c_str());
    std::fflush(g_record);
}

int on_message(handle_t chan) {
    uint8_t buf[kMaxMessage] = {};
    int len = sim::peer::recv_request(LOG_TAG, chan, 0, buf, sizeof(buf));
    if (len < 0) {
        return len;
    }
    nlohmann::json rec;
    sim::smc::Action action = g_ldfw->handle(buf, static_cast<size_t>(len), &rec);
    record_call(chan, rec);
    if (action.close) {
        return ERR_CHANNEL_CLOSED;  // the event loop closes the channel, unanswered
    }
    int sent = sim::peer::send_reply(LOG_TAG, chan, action.reply);
    return sent < 0 ? sent : 0;
}

bool open_record(const nlohmann::json &settings) {
    if (!settings.contains("record_file")) {
        return true;
    }
    const nlohmann::json &name = settings["record_file"];
    if (!name.is_string() || name.get<std::string>().empty() ||
        name.get<std::string>().find('/') != std::string::npos) {
        VLOG("record_file must be a plain file name\n");
        return false;
    }
    std::string path = host::run_dir() + "/" + name.get<std::string>();
    g_record = std::fopen(path.c_str(), "a");
    if (g_record == nullptr) {
        VLOG("can't open %s\n", path.c_str());
        return false;
    }
    return true;
}

bool start() {
    const nlohmann::json &settings = host::program_settings();
    g_ldfw = std::make_unique<sim::smc::Ldfw>(settings.is_object() ? settings
                                                                   : nlohmann::json::object());
    return open_record(settings);
}

const sim::peer::PeerService kService = {LOG_TAG,   "smc_peer", SMC_PORT, kMaxMessage,
                                         kQueueLen, start,      nullptr,  on_message};

}  // namespace

int main() {
    return sim::peer::run_peer(kService);
}
