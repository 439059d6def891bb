// A libvipc service for the system tests: its port, access list, channel limit and
// on_connect answer come from the board. It echoes every message, and a few words make
// it do something else:
//   "close"        on_message returns a negative status (the library closes the channel)
//   "drop-handle"  closes the channel behind the library's back, then returns negative,
//                  so that the library's removal from the handle set fails
//   "quiet..."     no reply
//   "flood"        replies until the client's queue is full, then carries on as if
//                  nothing happened (the library then sees the send-unblocked event)
// It logs "connect N", "message N", "cleanup N" (N: the channel's number) for the tests.
#define LOG_TAG "vipc_probe"

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/vipc.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

struct ProbeChannel {
    int number;
};

bool g_refuse_connect = false;
bool g_null_context = false;
int g_next_number = 1;

int probe_on_connect(const port_def *, handle_t, const app_uuid *, void **ctx_out) {
    int number = g_next_number++;
    VLOG("connect %d\n", number);
    if (g_refuse_connect) {
        return ERR_NOT_ALLOWED;
    }
    *ctx_out = g_null_context ? nullptr : new ProbeChannel{number};
    return 0;
}

int probe_on_message(const port_def *, handle_t chan, void *ctx) {
    char buf[256];
    int len = vipc_recv1(chan, 0, buf, sizeof(buf));
    if (len < 0) {
        VLOG("recv failed (%d)\n", len);
        return len;
    }
    int number = ctx != nullptr ? static_cast<ProbeChannel *>(ctx)->number : 0;
    VLOG("message %d\n", number);
    std::string word(buf, static_cast<size_t>(len));
    if (word == "close") {
        return ERR_GENERAL;
    }
    if (word == "drop-handle") {
        close_handle(chan);
        return ERR_GENERAL;
    }
    if (word == "flood") {
        for (int i = 0; i < 1000; i++) {
            int sent = vipc_send1(chan, buf, static_cast<uint32_t>(len));
            if (sent == ERR_BUSY) {
                VLOG("flood busy after %d\n", i);
                return 0;
            }
            if (sent < 0) {
                return sent;
            }
        }
        return 0;
    }
    if (word.rfind("quiet", 0) == 0) {
        return 0;
    }
    int sent = vipc_send1(chan, buf, static_cast<uint32_t>(len));
    return sent < 0 ? sent : 0;
}

void probe_on_cleanup(void *ctx) {
    ProbeChannel *channel = static_cast<ProbeChannel *>(ctx);
    VLOG("cleanup %d\n", channel->number);
    delete channel;
}

bool uuid_from_hex(const std::string &hex, app_uuid *out) {
    if (hex.size() != 32) {
        return false;
    }
    for (size_t i = 0; i < 16; i++) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) {
            return false;
        }
        out->bytes[i] = static_cast<uint8_t>(v);
    }
    return true;
}

uint32_t kinds_from(const nlohmann::json &j) {
    uint32_t kinds = 0;
    for (const auto &k : j) {
        kinds |= k == "normal" ? PORT_FROM_NORMAL_WORLD : PORT_FROM_SECURE_APPS;
    }
    return kinds;
}

}  // namespace

int main() {
    const nlohmann::json &s = host::program_settings();
    g_refuse_connect = s.value("refuse_connect", false);
    g_null_context = s.value("null_context", false);

    static std::vector<app_uuid> uuids;
    static std::vector<const app_uuid *> listed;
    for (const auto &hex : s.value("acl", nlohmann::json::array())) {
        app_uuid u = {};
        if (!uuid_from_hex(hex.get<std::string>(), &u)) {
            VLOG("bad acl entry\n");
            return 1;
        }
        uuids.push_back(u);
    }
    for (const app_uuid &u : uuids) {
        listed.push_back(&u);
    }
    static port_access access = {kinds_from(s.value("kinds", nlohmann::json{"secure"})),
                                 static_cast<uint32_t>(listed.size()), listed.data(), nullptr};
    static std::vector<std::string> names;
    for (const auto &name : s.value("ports", nlohmann::json{"test.vipc.probe"})) {
        names.push_back(name.get<std::string>());
    }
    static std::vector<port_def> ports;
    for (const std::string &name : names) {
        ports.push_back({name.c_str(), 256, 4, &access, nullptr});
    }
    static const service_callbacks callbacks = {probe_on_connect, probe_on_message, nullptr,
                                                probe_on_cleanup, nullptr};

    vipc_handle_set *hset = nullptr;
    int rc = vipc_hset_create(&hset);
    if (rc < 0) {
        return rc;
    }
    rc = vipc_add_service(hset, ports.data(), static_cast<uint32_t>(ports.size()),
                          s.value("max_channels", 0u), &callbacks);
    if (rc < 0) {
        VLOG("failed (%d) to register\n", rc);
        return rc;
    }
    VLOG("serving\n");
    return vipc_event_loop(hset);
}
