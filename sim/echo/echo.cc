// The echo program: the platform's own test fixture, a Velka program on the raw kernel
// calls. As a server ("mode": "server", the default) it serves a port and answers by the
// first byte of each message:
//   'E' data...         echo the message back, with the handles it carried
//   'M' u32 size u8 w   map handle 0 (read, or read-write when w is 1) and reply 'M', an
//                       i32 (0 mapped, -1 refused) and the first 16 bytes; with w it first
//                       writes "pong" at the start
//   'R' u32 n u32 size u8 w   the same for I/O region n
//   'A'                 abort (the program ends with status 127)
//   'X' u8 code         exit with that status
// Anything else is echoed. With "after" it first waits for another port (see await_first).
// As a client ("mode": "client") it connects to "target", makes
// "count" round trips, logs "echo-client: N round trips ok" and exits 0 (1 on a mismatch).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/mem.h>

#include "platform/host/host.h"

namespace {

constexpr uint32_t kMaxMsg = 4096;

void log_line(const std::string &s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
}

uint32_t kinds_from(const nlohmann::json &settings) {
    uint32_t kinds = 0;
    for (const auto &k : settings.value("kinds", nlohmann::json::array({"secure", "normal"}))) {
        kinds |= k == "normal" ? PORT_FROM_NORMAL_WORLD : PORT_FROM_SECURE_APPS;
    }
    return kinds;
}

int reply(handle_t chan, const void *data, size_t len, uint32_t num_handles, handle_t *handles) {
    iov_entry iov{const_cast<void *>(data), len};
    msg_desc msg{1, &iov, num_handles, handles};
    return send_msg(chan, &msg);
}

// 'M' maps a received memory handle, 'R' an I/O region; both answer what they saw.
void answer_map(handle_t chan, const uint8_t *req, size_t len, uint32_t nh, handle_t *hs) {
    bool region = req[0] == 'R';
    uint8_t out[1 + 4 + 16] = {req[0]};
    int32_t status = -1;
    size_t need = region ? 10 : 6;
    if (len >= need && (region || nh >= 1)) {
        uint32_t number = 0;
        uint32_t size = 0;
        if (region) {
            std::memcpy(&number, req + 1, 4);
        }
        std::memcpy(&size, req + need - 5, 4);
        bool write = req[need - 1] == 1;
        uint32_t flags = MMAP_READ | (write ? MMAP_WRITE : 0) | (region ? MMAP_IO_REGION : 0);
        void *p = mmap(nullptr, size, flags, region ? static_cast<handle_t>(number) : hs[0], 0);
        if (p != MMAP_FAILED) {
            status = 0;
            if (write) {
                std::memcpy(p, "pong", 4);
            }
            std::memcpy(out + 5, p, size < 16 ? size : 16);
            munmap(p, size);
        }
    }
    std::memcpy(out + 1, &status, 4);
    reply(chan, out, sizeof(out), 0, nullptr);
}

// One message: true to keep the channel.
bool serve_one(handle_t chan) {
    pending_msg_info info{};
    if (get_msg(chan, &info) != 0) {
        return true;
    }
    std::vector<uint8_t> buf(info.len);
    handle_t hs[16];
    iov_entry iov{buf.data(), buf.size()};
    uint32_t nh = info.num_handles < 16 ? info.num_handles : 16;
    msg_desc msg{1, &iov, nh, hs};
    int n = read_msg(chan, info.msg_id, 0, &msg);
    retire_msg(chan, info.msg_id);
    if (n < 0) {
        return false;
    }
    char op = buf.empty() ? 'E' : static_cast<char>(buf[0]);
    switch (op) {
        case 'A':
            log_line("echo: aborting on request");
            // Left in the runtime's line buffer and in stdout's: the abort path must
            // flush both.
            velka_log("echo: half a line before the abort");
            std::printf("echo: buffered before the abort\n");
            abort();
        case 'X':
            log_line("echo: exiting on request");
            exit(buf.size() > 1 ? buf[1] : 0);
        case 'M':
        case 'R':
            answer_map(chan, buf.data(), buf.size(), nh, hs);
            break;
        default:
            reply(chan, buf.data(), buf.size(), nh, hs);
            break;
    }
    for (uint32_t i = 0; i < nh; i++) {
        close_handle(hs[i]);
    }
    return true;
}

// "after": ports to wait for in turn (connect_port, each kept open) before the server
// registers its own, "pause_ms" after each: a start-up that other programs' ports hold up.
int await_first(const nlohmann::json &settings) {
    int pause_ms = settings.value("pause_ms", 0);
    for (const auto &port : settings.value("after", nlohmann::json::array())) {
        std::string name = port.get<std::string>();
        handle_t chan = connect_port(name.c_str(), CONNECT_AWAIT_PORT);
        if (chan < 0) {
            log_line("echo: connect to " + name + " failed: " + std::to_string(chan));
            return 1;
        }
        timespec pause{pause_ms / 1000, (pause_ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

int run_server(const nlohmann::json &settings) {
    if (await_first(settings) != 0) {
        return 1;
    }
    std::string name = settings.value("port", std::string("com.corvale.velka.echo"));
    handle_t port = create_port(name.c_str(), settings.value("queue_len", 1u),
                                settings.value("max_size", kMaxMsg), kinds_from(settings));
    if (port < 0) {
        log_line("echo: create_port failed: " + std::to_string(port));
        return 1;
    }
    handle_t set = create_handle_set();
    wait_event add{port, ~0u, nullptr};
    update_handle_set(set, HSET_ADD, &add);
    log_line("echo: serving " + name);
    for (;;) {
        wait_event ev{};
        int rc = wait_handle(set, &ev, WAIT_FOREVER);
        if (rc != 0) {
            log_line("echo: wait failed: " + std::to_string(rc));
            return 1;
        }
        if (ev.handle == port) {
            app_uuid peer{};
            handle_t chan = accept_channel(port, &peer);
            if (chan >= 0) {
                wait_event w{chan, ~0u, nullptr};
                update_handle_set(set, HSET_ADD, &w);
            }
            continue;
        }
        bool keep = true;
        if (ev.event & EVT_MSG) {
            keep = serve_one(ev.handle);
        } else if (ev.event & EVT_HANGUP) {
            keep = false;
        }
        if (!keep) {
            close_handle(ev.handle);
        }
    }
}

int run_client(const nlohmann::json &settings) {
    std::string target = settings.value("target", std::string("com.corvale.velka.echo"));
    int count = settings.value("count", 3);
    handle_t chan = connect_port(target.c_str(), CONNECT_AWAIT_PORT);
    if (chan < 0) {
        log_line("echo-client: connect failed: " + std::to_string(chan));
        return 1;
    }
    for (int i = 0; i < count; i++) {
        std::string text = "Eping " + std::to_string(i);
        if (reply(chan, text.data(), text.size(), 0, nullptr) != static_cast<int>(text.size())) {
            log_line("echo-client: send failed");
            return 1;
        }
        wait_event ev{};
        pending_msg_info info{};
        while (get_msg(chan, &info) != 0) {
            if (wait_handle(chan, &ev, WAIT_FOREVER) != 0 || (ev.event & EVT_HANGUP)) {
                log_line("echo-client: server went away");
                return 1;
            }
        }
        std::vector<char> buf(info.len);
        iov_entry iov{buf.data(), buf.size()};
        msg_desc msg{1, &iov, 0, nullptr};
        int n = read_msg(chan, info.msg_id, 0, &msg);
        retire_msg(chan, info.msg_id);
        if (n != static_cast<int>(text.size()) || std::string(buf.begin(), buf.end()) != text) {
            log_line("echo-client: reply mismatch");
            return 1;
        }
    }
    close_handle(chan);
    log_line("echo-client: " + std::to_string(count) + " round trips ok");
    return 0;
}

}  // namespace

int main() {
    const nlohmann::json &settings = host::program_settings();
    if (settings.value("mode", std::string("server")) == "client") {
        return run_client(settings);
    }
    return run_server(settings);
}
