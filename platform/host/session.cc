// Kernel sessions: the launch session a program inherits from velka-sim, and the sessions
// outside clients open by joining a running device.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <velka/ipc.h>

#include "platform/host/internal.h"

namespace host {

int Session::request(const nlohmann::json &req, nlohmann::json *reply, std::vector<UniqueFd> *fds) {
    // Held from the send until the reply is in, so threads that share the session can't take each
    // other's replies.
    std::lock_guard<std::mutex> lock(mu_);
    if (wire::send_json(ctl_.get(), req) != 0) {
        return ERR_CHANNEL_CLOSED;
    }
    if (!wire::recv_json(ctl_.get(), reply, fds)) {
        return ERR_CHANNEL_CLOSED;
    }
    // Means only that a reply came; the verdict is in its "status" field, which the callers check
    // themselves.
    return 0;
}

int Session::request(const void *req, size_t len, void *reply, size_t cap, size_t *got,
                     std::vector<UniqueFd> *fds) {
    std::lock_guard<std::mutex> lock(mu_);
    if (wire::send_packet(ctl_.get(), req, len, nullptr, 0, 0) != 0) {
        return ERR_CHANNEL_CLOSED;
    }
    // A reply that doesn't fit is reported as cap + 1 bytes, so a caller that compares the count
    // with the size it expects rejects it: with cap 16, got becomes 17.
    bool truncated = false;
    ssize_t n = wire::recv_packet(ctl_.get(), reply, cap, fds, 0, &truncated);
    if (n <= 0) {
        return ERR_CHANNEL_CLOSED;
    }
    *got = truncated ? cap + 1 : static_cast<size_t>(n);
    return 0;
}

bool Session::read_launch_info(nlohmann::json *out) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<UniqueFd> fds;
    return wire::recv_json(ctl_.get(), out, &fds);
}

// Waits for no answer and drops a send failure. The other end must not reply to such a message,
// since the next request would read that reply as its own.
void Session::notify(const nlohmann::json &msg) {
    std::lock_guard<std::mutex> lock(mu_);
    wire::send_json(ctl_.get(), msg);
}

namespace internal {
namespace {

std::once_flag g_launch_once;
// This and g_launch_info are written only inside the call_once, so code that has been through
// ensure_launch reads them without a lock. g_override can change at any time and needs
// g_default_mu.
std::shared_ptr<Session> g_launch;
nlohmann::json g_launch_info = nlohmann::json::object();
std::mutex g_default_mu;
std::shared_ptr<Session> g_override;

uint32_t kind_from_text(const std::string &kind) {
    // Any text but "normal", a missing kind included, counts as a secure app.
    return kind == "normal" ? PORT_FROM_NORMAL_WORLD : PORT_FROM_SECURE_APPS;
}

// A program launched by velka-sim finds its control socket in VELKA_CTL_FD and its launch
// message queued on it.
void read_launch() {
    const char *env = std::getenv("VELKA_CTL_FD");
    if (env == nullptr) {
        return;
    }
    char *end = nullptr;
    long fd = std::strtol(env, &end, 10);
    // Removed before the checks, so that child processes don't inherit even a malformed value.
    unsetenv("VELKA_CTL_FD");
    // Rejects text without digits, trailing characters ("12x" stops at the x) and the standard
    // streams 0 to 2. The upper bound keeps the cast to int below lossless.
    if (end == env || *end != '\0' || fd < 3 || fd > 1 << 20) {
        return;
    }
    auto s = std::make_shared<Session>(UniqueFd(static_cast<int>(fd)));
    nlohmann::json info;
    // On failure g_launch stays null, and create_port and connect_port then return ERR_NOT_INIT
    // unless an override is set.
    if (!s->read_launch_info(&info)) {
        return;
    }
    uuid_from_hex(info.value("uuid", std::string()), &s->uuid);
    s->kind = kind_from_text(info.value("kind", std::string()));
    g_launch = std::move(s);
    g_launch_info = std::move(info);
    // Reads g_launch_info because info has been moved from. Both calls run inside the call_once,
    // so they must not come back to ensure_launch, which would deadlock.
    set_dma_merge(g_launch_info.value("dma_merge", false));
    install_launch_regions(g_launch_info);
}

void ensure_launch() {
    // Concurrent first callers wait here until read_launch is done. A launch that could not be
    // read isn't tried again.
    std::call_once(g_launch_once, read_launch);
}

}  // namespace

std::shared_ptr<Session> default_session() {
    {
        // The inner scope releases the lock before the launch message is read. With an override
        // set, this function doesn't touch the launch session at all.
        std::lock_guard<std::mutex> lock(g_default_mu);
        if (g_override) {
            return g_override;
        }
    }
    ensure_launch();
    return g_launch;
}

void note_event_loop() {
    static std::atomic<bool> noted{false};
    // The plain load spares repeat calls the atomic write; the exchange lets just one of several
    // racing threads send the notice.
    if (noted.load(std::memory_order_relaxed) || noted.exchange(true)) {
        return;
    }
    ensure_launch();
    if (g_launch) {
        g_launch->notify({{"op", "event_loop"}});
    }
}

void power_off_device() {
    ensure_launch();
    if (g_launch) {
        g_launch->notify({{"op", "power_cut"}});
    }
    // Nothing of this process may run after the cut.
    raise(SIGKILL);
    // Reached only if raise returns; _exit skips atexit handlers and static destructors.
    _exit(137);
}

const nlohmann::json &launch_info() {
    ensure_launch();
    // Stays an empty object when there was no launch, so callers can look up keys without a check.
    return g_launch_info;
}

}  // namespace internal

std::shared_ptr<Session> session_join(const std::string &run_dir, const std::string &identity,
                                      int *status) {
    int dummy = 0;
    int &st = status != nullptr ? *status : dummy;
    std::string path = run_dir + "/kernel.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs a byte too: with Linux's 108-byte sun_path the longest path that
    // passes has 107 characters.
    if (path.size() >= sizeof(addr.sun_path)) {
        st = ERR_BAD_PATH;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        st = ERR_NO_RESOURCES;
        return nullptr;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        st = ERR_NOT_FOUND;
        return nullptr;
    }
    auto s = std::make_shared<Session>(std::move(fd));
    nlohmann::json reply;
    std::vector<UniqueFd> fds;
    // st first holds the transport result, then the status from the reply; a reply without one
    // counts as ERR_GENERAL.
    st = s->request({{"op", "hello"}, {"identity", identity}}, &reply, &fds);
    if (st != 0) {
        return nullptr;
    }
    st = reply.value("status", ERR_GENERAL);
    if (st != 0) {
        return nullptr;
    }
    internal::uuid_from_hex(reply.value("uuid", std::string()), &s->uuid);
    s->kind = reply.value("kind", std::string()) == "normal" ? PORT_FROM_NORMAL_WORLD
                                                             : PORT_FROM_SECURE_APPS;
    return s;
}

app_uuid session_uuid(const Session &s) {
    return s.uuid;
}

void set_default_session(std::shared_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(internal::g_default_mu);
    // A null session removes the override, and default_session goes back to the launch session.
    internal::g_override = std::move(s);
}

int session_create_port(Session &s, const char *name, uint32_t queue_len, uint32_t max_msg_size,
                        uint32_t client_kinds) {
    if (name == nullptr) {
        return ERR_BAD_ARGS;
    }
    size_t len = std::strlen(name);
    if (len == 0 || len > 255 || queue_len == 0 || max_msg_size == 0 || client_kinds == 0 ||
        (client_kinds & ~(PORT_FROM_SECURE_APPS | PORT_FROM_NORMAL_WORLD)) != 0) {
        return ERR_BAD_ARGS;
    }
    if (queue_len > kMaxQueueLen || max_msg_size > kMaxMsgSize) {
        return ERR_TOO_BIG;
    }
    nlohmann::json reply;
    std::vector<UniqueFd> fds;
    int rc = s.request({{"op", "create_port"},
                        {"name", name},
                        {"queue_len", queue_len},
                        {"max_size", max_msg_size},
                        {"kinds", client_kinds}},
                       &reply, &fds);
    if (rc != 0) {
        return rc;
    }
    rc = reply.value("status", ERR_GENERAL);
    if (rc != 0) {
        // Handles and errors share the return value, so a positive status, say 5, would pass for a
        // handle; it becomes ERR_GENERAL.
        return rc < 0 ? rc : ERR_GENERAL;
    }
    if (fds.size() != 1) {
        return ERR_GENERAL;
    }
    return internal::port_from_fd(std::move(fds[0]), queue_len, max_msg_size);
}

int session_connect(Session &s, const char *name, uint32_t flags) {
    // A null name gets length 0 and fails the same check as an empty one.
    size_t len = name != nullptr ? std::strlen(name) : 0;
    if (len == 0 || len > kMaxPortName || (flags & ~CONNECT_AWAIT_PORT) != 0) {
        return ERR_BAD_ARGS;
    }
    // Sized for the longest name the check above lets through. The name goes out without its
    // terminator, so only the packet length tells where it ends: "abc" makes sizeof(head) + 3
    // bytes.
    char req[sizeof(ConnectRequest) + kMaxPortName];
    ConnectRequest head{kConnectMagic, flags};
    std::memcpy(req, &head, sizeof(head));
    std::memcpy(req + sizeof(head), name, len);
    ConnectReply reply{};
    size_t got = 0;
    std::vector<UniqueFd> fds;
    int rc = s.request(req, sizeof(head) + len, &reply, sizeof(reply), &got, &fds);
    if (rc != 0) {
        return rc;
    }
    // The exact size check turns away short replies as well as oversized ones, which request
    // reports as sizeof(reply) + 1.
    if (got != sizeof(reply) || reply.magic != kConnectReplyMagic) {
        return ERR_GENERAL;
    }
    if (reply.status != 0) {
        return reply.status < 0 ? reply.status : ERR_GENERAL;
    }
    if (fds.size() != 2) {
        return ERR_GENERAL;
    }
    // The two descriptors are passed on in the order they arrived, so that order is part of the
    // protocol.
    return internal::channel_from_fds(std::move(fds[0]), std::move(fds[1]), 0, reply.queue_len,
                                      reply.max_size, reply.page_id);
}

const nlohmann::json &program_settings() {
    // Static because the function returns a reference, which must outlive the call when there are
    // no settings.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json &info = internal::launch_info();
    auto it = info.find("settings");
    return it != info.end() ? *it : empty;
}

bool identity_uuid(const std::string &label, app_uuid *out) {
    const nlohmann::json &info = internal::launch_info();
    auto ids = info.find("identities");
    // False covers a missing table, an unknown label, a value that isn't a string and text that
    // uuid_from_hex refuses.
    if (ids == info.end() || !ids->is_object()) {
        return false;
    }
    auto it = ids->find(label);
    return it != ids->end() && it->is_string() &&
           internal::uuid_from_hex(it->get<std::string>(), out);
}

std::string program_name() {
    return internal::launch_info().value("program", std::string());
}

std::string run_dir() {
    return internal::launch_info().value("run_dir", std::string());
}

std::string state_dir() {
    return internal::launch_info().value("state_dir", std::string());
}

}  // namespace host

handle_t create_port(const char *name, uint32_t queue_len, uint32_t max_msg_size,
                     uint32_t client_kinds) {
    // The local shared_ptr keeps the session alive through the request, even if another thread
    // replaces the default meanwhile.
    auto s = host::internal::default_session();
    if (!s) {
        return ERR_NOT_INIT;
    }
    return host::session_create_port(*s, name, queue_len, max_msg_size, client_kinds);
}

handle_t connect_port(const char *name, uint32_t flags) {
    auto s = host::internal::default_session();
    if (!s) {
        return ERR_NOT_INIT;
    }
    return host::session_connect(*s, name, flags);
}
