#include "sim/kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>

#include <velka/ipc.h>

#include "platform/host/chan_proto.h"
#include "platform/host/internal.h"
#include "platform/host/wire.h"

namespace sim {
namespace {

using host::UniqueFd;
using nlohmann::json;

constexpr size_t kMaxBacklog = 256;
constexpr int64_t kSettleLimitMs = 10000;
constexpr size_t kMaxLogLine = 64 * 1024;

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Tag : uint8_t { Listen = 1, Signal, Conn, Port, Log };

uint64_t key(Tag t, uint64_t id) {
    return (static_cast<uint64_t>(t) << 56) | id;
}

struct Conn {
    uint64_t id = 0;
    UniqueFd fd;
    bool has_identity = false;
    Identity ident;
    int program = -1;  // index of the program it belongs to, -1 for outside clients
    std::string name;  // program name or "client:<label>"
};

struct Pending {
    UniqueFd chan;
    UniqueFd shared;
    host::AcceptRecord rec{};
};

struct Port {
    uint64_t id = 0;
    std::string name;
    uint64_t owner = 0;
    uint32_t queue_len = 0;
    uint32_t max_size = 0;
    uint32_t kinds = 0;
    UniqueFd end;  // the kernel's end of the port socket
    std::deque<Pending> backlog;
    bool want_out = false;
};

struct Proc {
    ProgramSpec spec;
    pid_t pid = -1;
    std::string state = "starting";
    int exit_status = -1;
    int signal = 0;
    UniqueFd log_pipe;
    UniqueFd log_file;
    std::string log_path;
    std::string partial;
    bool log_open = false;
    bool reaped = false;
    bool settled = false;  // waits in its event loop or for a port, or has ended
};

struct LogWaiter {
    uint64_t conn;
    std::string text;
};

class Kernel {
public:
    Kernel(const Board &b, const KernelOptions &o) : board_(b), opts_(o) {}
    int run();

private:
    bool setup();
    bool launch(size_t index);
    void loop();
    void stop_all();
    void on_listen();
    void on_signal();
    void on_conn(uint64_t id);
    void on_port(uint64_t id, uint32_t events);
    void on_log(size_t index);
    void close_conn(uint64_t id);
    void handle(Conn &c, const json &req);
    void reply(uint64_t conn, const json &msg, const std::vector<int> &fds = {});
    void do_create_port(Conn &c, const json &req);
    void do_connect(Conn &c, const std::string &name, bool await);
    void finish_connect(uint64_t conn, Port &p);
    void flush_backlog(Port &p);
    void remove_port(uint64_t id);
    json status() const;
    void reap();
    void log_line(Proc &p, const std::string &line);
    void finish_log_waiters(size_t index);
    void settle(int program);
    void check_ready();
    void epoll_add(int fd, uint64_t k, uint32_t events);
    void epoll_mod(int fd, uint64_t k, uint32_t events);
    Port *find_port(const std::string &name);

    const Board &board_;
    KernelOptions opts_;
    UniqueFd ep_;
    UniqueFd listen_;
    UniqueFd sigfd_;
    std::string sock_path_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::map<uint64_t, std::unique_ptr<Port>> ports_;
    std::vector<Proc> procs_;
    std::multimap<std::string, uint64_t> connect_waiters_;  // port name -> conn
    std::multimap<size_t, uint64_t> exit_waiters_;          // program -> conn
    std::multimap<size_t, LogWaiter> log_waiters_;
    bool stopping_ = false;
    bool ready_sent_ = false;
    int64_t ready_deadline_ms_ = 0;
};

void Kernel::epoll_add(int fd, uint64_t k, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Kernel::epoll_mod(int fd, uint64_t k, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev);
}

Port *Kernel::find_port(const std::string &name) {
    for (auto &[id, p] : ports_) {
        if (p->name == name) {
            return p.get();
        }
    }
    return nullptr;
}

bool Kernel::setup() {
    // A closed terminal or log reader must not take the device down.
    signal(SIGPIPE, SIG_IGN);
    ep_.reset(epoll_create1(EPOLL_CLOEXEC));
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sigfd_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    epoll_add(sigfd_.get(), key(Tag::Signal, 0), EPOLLIN);

    sock_path_ = opts_.run_dir + "/kernel.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock_path_.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "velka-sim: run dir path too long for a socket: %s\n",
                     opts_.run_dir.c_str());
        return false;
    }
    std::memcpy(addr.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
    listen_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A socket left by a device that is gone is replaced; a live one is not.
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        std::fprintf(stderr, "velka-sim: a device already runs in %s\n", opts_.run_dir.c_str());
        return false;
    }
    unlink(sock_path_.c_str());
    if (bind(listen_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_.get(), 64) != 0) {
        std::fprintf(stderr, "velka-sim: can't listen on %s: %s\n", sock_path_.c_str(),
                     std::strerror(errno));
        return false;
    }
    chmod(sock_path_.c_str(), 0600);
    epoll_add(listen_.get(), key(Tag::Listen, 0), EPOLLIN);
    mkdir((opts_.run_dir + "/logs").c_str(), 0700);
    return true;
}

std::string resolve_file(const std::string &spec, const Board &b, const KernelOptions &o,
                         bool *create) {
    auto plain = [](const std::string &n) {
        return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
    };
    *create = false;
    if (spec.rfind("state:", 0) == 0 && plain(spec.substr(6))) {
        *create = true;
        return o.state_dir + "/" + spec.substr(6);
    }
    if (spec.rfind("run:", 0) == 0 && plain(spec.substr(4))) {
        *create = true;
        return o.run_dir + "/" + spec.substr(4);
    }
    if (spec.rfind("state:", 0) == 0 || spec.rfind("run:", 0) == 0) {
        return std::string();
    }
    return spec[0] == '/' ? spec : b.base_dir + "/" + spec;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool Kernel::launch(size_t index) {
    Proc &p = procs_[index];
    const Identity &id = board_.identities.at(p.spec.identity);
    json regions = json::array();
    for (auto &[num, r] : p.spec.regions.items()) {
        uint32_t n = 0;
        parse_region_number(num, &n);
        json out = {{"number", n}, {"size", r["size"]}, {"writable", r.value("writable", true)}};
        if (r.contains("model")) {
            out["type"] = "model";
            out["model"] = r["model"];
            out["settings"] = r.value("settings", json::object());
        } else if (r.contains("file")) {
            bool create = false;
            std::string path = resolve_file(r["file"].get<std::string>(), board_, opts_, &create);
            if (path.empty()) {
                std::fprintf(stderr, "velka-sim: %s region %s: bad file name\n",
                             p.spec.name.c_str(), num.c_str());
                return false;
            }
            if (create) {
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    struct stat st {};
                    if (fstat(fd, &st) == 0 && st.st_size < r["size"].get<off_t>()) {
                        if (ftruncate(fd, r["size"].get<off_t>()) != 0) {
                            std::fprintf(stderr, "velka-sim: can't size %s\n", path.c_str());
                        }
                    }
                    close(fd);
                }
            }
            out["type"] = "file";
            out["path"] = path;
            out["writable"] = r.value("writable", false);
        } else {
            out["type"] = "zero";
            if (r.contains("hex")) {
                out["type"] = "file";
                std::string path =
                    opts_.run_dir + "/region-" + p.spec.name + "-" + std::to_string(n) + ".bin";
                std::vector<uint8_t> bytes = from_hex(r["hex"].get<std::string>());
                bytes.resize(r["size"].get<size_t>());
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char *>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
                out["path"] = path;
            }
        }
        if (board_.map_faults.count(p.spec.name + ":" + std::to_string(n))) {
            out["map_fail"] = true;
        }
        regions.push_back(out);
    }
    // Every identity of the board by label, so that a peer can admit the clients its
    // settings name.
    json identities = json::object();
    for (const auto &[label, ident] : board_.identities) {
        identities[label] = host::internal::uuid_hex(ident.uuid);
    }
    json info = {{"op", "launch"},
                 {"program", p.spec.name},
                 {"identities", identities},
                 {"uuid", host::internal::uuid_hex(id.uuid)},
                 {"kind", id.normal_world ? "normal" : "secure"},
                 {"settings", p.spec.settings},
                 {"regions", regions},
                 {"run_dir", opts_.run_dir},
                 {"state_dir", opts_.state_dir},
                 {"dma_merge", board_.dma_merge}};

    int sv[2];
    int pipefd[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    UniqueFd mine(sv[0]), theirs(sv[1]), log_read(pipefd[0]), log_write(pipefd[1]);
    if (host::wire::send_json(mine.get(), info) != 0) {
        std::fprintf(stderr, "velka-sim: launch message for %s too large\n", p.spec.name.c_str());
        return false;
    }
    p.log_path = opts_.run_dir + "/logs/" + p.spec.name + ".log";
    p.log_file.reset(
        open(p.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(theirs.get(), 3);
        dup2(log_write.get(), 1);
        dup2(log_write.get(), 2);
        close_range(4, ~0u, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setenv("VELKA_CTL_FD", "3", 1);
        const char *argv[] = {p.spec.name.c_str(), nullptr};
        execv(p.spec.binary.c_str(), const_cast<char *const *>(argv));
        std::fprintf(stderr, "velka-sim: can't start %s: %s\n", p.spec.binary.c_str(),
                     std::strerror(errno));
        _exit(127);
    }
    p.pid = pid;
    p.state = "running";
    p.log_open = true;
    p.log_pipe = std::move(log_read);
    fcntl(p.log_pipe.get(), F_SETFL, O_NONBLOCK);
    epoll_add(p.log_pipe.get(), key(Tag::Log, index), EPOLLIN);

    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = std::move(mine);
    c->has_identity = true;
    c->ident = id;
    c->program = static_cast<int>(index);
    c->name = p.spec.name;
    epoll_add(c->fd.get(), key(Tag::Conn, c->id), EPOLLIN);
    conns_[c->id] = std::move(c);
    return true;
}

void Kernel::reply(uint64_t conn, const json &msg, const std::vector<int> &fds) {
    auto it = conns_.find(conn);
    if (it != conns_.end()) {
        host::wire::send_json(it->second->fd.get(), msg, fds);
    }
}

void Kernel::on_listen() {
    for (;;) {
        int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto c = std::make_unique<Conn>();
        c->id = next_id_++;
        c->fd.reset(fd);
        c->name = "tool";
        epoll_add(fd, key(Tag::Conn, c->id), EPOLLIN);
        conns_[c->id] = std::move(c);
    }
}

void Kernel::on_conn(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) {
        return;
    }
    json req;
    std::vector<UniqueFd> fds;
    if (!host::wire::recv_json(it->second->fd.get(), &req, &fds)) {
        close_conn(id);
        return;
    }
    // Tools and tests are outside clients: a field of the wrong type is their error, never
    // the device's end.
    try {
        handle(*it->second, req);
    } catch (const std::exception &) {
        reply(id, {{"status", ERR_BAD_ARGS}});
    }
}

void Kernel::close_conn(uint64_t id) {
    std::vector<uint64_t> owned;
    for (auto &[pid, p] : ports_) {
        if (p->owner == id) {
            owned.push_back(pid);
        }
    }
    for (uint64_t pid : owned) {
        remove_port(pid);
    }
    std::erase_if(connect_waiters_, [id](const auto &kv) { return kv.second == id; });
    std::erase_if(exit_waiters_, [id](const auto &kv) { return kv.second == id; });
    std::erase_if(log_waiters_, [id](const auto &kv) { return kv.second.conn == id; });
    conns_.erase(id);
}

void Kernel::handle(Conn &c, const json &req) {
    std::string op = req.value("op", std::string());
    uint64_t id = c.id;
    if (op == "hello") {
        std::string label = req.value("identity", std::string());
        if (c.has_identity || board_.clients.count(label) == 0) {
            reply(id, {{"status", ERR_ACCESS_DENIED}});
            return;
        }
        c.has_identity = true;
        c.ident = board_.identities.at(label);
        c.name = "client:" + label;
        reply(id, {{"status", 0},
                   {"uuid", host::internal::uuid_hex(c.ident.uuid)},
                   {"kind", c.ident.normal_world ? "normal" : "secure"}});
    } else if (op == "create_port") {
        do_create_port(c, req);
    } else if (op == "connect") {
        if (!c.has_identity) {
            reply(id, {{"status", ERR_ACCESS_DENIED}});
            return;
        }
        do_connect(c, req.value("name", std::string()), req.value("await", false));
    } else if (op == "status") {
        json s = status();
        s["status"] = 0;
        reply(id, s);
    } else if (op == "wait_exit" || op == "wait_log") {
        std::string prog = req.value("program", std::string());
        size_t index = procs_.size();
        for (size_t i = 0; i < procs_.size(); i++) {
            if (procs_[i].spec.name == prog) {
                index = i;
            }
        }
        if (index == procs_.size()) {
            reply(id, {{"status", ERR_NOT_FOUND}});
            return;
        }
        Proc &p = procs_[index];
        if (op == "wait_exit") {
            if (p.reaped) {
                reply(id, {{"status", 0}, {"exit_status", p.exit_status}, {"signal", p.signal}});
            } else {
                exit_waiters_.emplace(index, id);
            }
            return;
        }
        std::string text = req.value("text", std::string());
        std::ifstream in(p.log_path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(text) != std::string::npos) {
                reply(id, {{"status", 0}, {"line", line}});
                return;
            }
        }
        if (!p.log_open) {
            reply(id, {{"status", ERR_NOT_FOUND}});
            return;
        }
        log_waiters_.emplace(index, LogWaiter{id, text});
    } else if (op == "event_loop") {
        settle(c.program);  // a notice: no reply
    } else if (op == "down") {
        stopping_ = true;
    } else {
        reply(id, {{"status", ERR_NOT_SUPPORTED}});
    }
}

void Kernel::do_create_port(Conn &c, const json &req) {
    uint64_t id = c.id;
    if (!c.has_identity) {
        reply(id, {{"status", ERR_ACCESS_DENIED}});
        return;
    }
    std::string name = req.value("name", std::string());
    uint32_t queue_len = req.value("queue_len", 0u);
    uint32_t max_size = req.value("max_size", 0u);
    uint32_t kinds = req.value("kinds", 0u);
    if (name.empty() || name.size() > 255 || queue_len == 0 || queue_len > host::kMaxQueueLen ||
        max_size == 0 || max_size > host::kMaxMsgSize || kinds == 0 ||
        (kinds & ~(PORT_FROM_SECURE_APPS | PORT_FROM_NORMAL_WORLD)) != 0) {
        reply(id, {{"status", ERR_BAD_ARGS}});
        return;
    }
    if (find_port(name) != nullptr) {
        reply(id, {{"status", ERR_ALREADY_EXISTS}});
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        reply(id, {{"status", ERR_NO_RESOURCES}});
        return;
    }
    UniqueFd theirs(sv[1]);
    auto p = std::make_unique<Port>();
    p->id = next_id_++;
    p->name = name;
    p->owner = id;
    p->queue_len = queue_len;
    p->max_size = max_size;
    p->kinds = kinds;
    p->end.reset(sv[0]);
    fcntl(p->end.get(), F_SETFL, O_NONBLOCK);
    epoll_add(p->end.get(), key(Tag::Port, p->id), EPOLLRDHUP);
    Port &port = *p;
    ports_[p->id] = std::move(p);
    reply(id, {{"status", 0}}, {theirs.get()});
    // Clients that waited for this name connect now.
    auto range = connect_waiters_.equal_range(name);
    std::vector<uint64_t> waiting;
    for (auto it = range.first; it != range.second; ++it) {
        waiting.push_back(it->second);
    }
    connect_waiters_.erase(name);
    for (uint64_t w : waiting) {
        finish_connect(w, port);
    }
}

void Kernel::do_connect(Conn &c, const std::string &name, bool await) {
    auto fault = board_.connect_faults.find(name);
    if (fault != board_.connect_faults.end()) {
        reply(c.id, {{"status", fault->second}});
        return;
    }
    Port *p = find_port(name);
    if (p == nullptr) {
        if (await && !name.empty()) {
            connect_waiters_.emplace(name, c.id);
            settle(c.program);
        } else {
            reply(c.id, {{"status", ERR_NOT_FOUND}});
        }
        return;
    }
    finish_connect(c.id, *p);
}

void Kernel::finish_connect(uint64_t conn, Port &p) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
        return;
    }
    const Conn &c = *it->second;
    uint32_t kind = c.ident.normal_world ? PORT_FROM_NORMAL_WORLD : PORT_FROM_SECURE_APPS;
    if ((p.kinds & kind) == 0) {
        reply(conn, {{"status", ERR_ACCESS_DENIED}});
        return;
    }
    if (p.backlog.size() >= kMaxBacklog) {
        reply(conn, {{"status", ERR_BUSY}});
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        reply(conn, {{"status", ERR_NO_RESOURCES}});
        return;
    }
    UniqueFd client_end(sv[0]);
    Pending pend;
    pend.chan.reset(sv[1]);
    pend.shared.reset(memfd_create("velka-chan", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!pend.shared.valid() || ftruncate(pend.shared.get(), 4096) != 0) {
        reply(conn, {{"status", ERR_NO_RESOURCES}});
        return;
    }
    fcntl(pend.shared.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    pend.rec.magic = host::kAcceptMagic;
    pend.rec.client_kind = kind;
    pend.rec.peer = c.ident.uuid;
    int shared_fd = pend.shared.get();
    reply(conn, {{"status", 0}, {"queue_len", p.queue_len}, {"max_size", p.max_size}},
          {client_end.get(), shared_fd});
    p.backlog.push_back(std::move(pend));
    flush_backlog(p);
}

void Kernel::flush_backlog(Port &p) {
    while (!p.backlog.empty()) {
        Pending &front = p.backlog.front();
        int fds[2] = {front.chan.get(), front.shared.get()};
        int rc = host::wire::send_packet(p.end.get(), &front.rec, sizeof(front.rec), fds, 2,
                                         MSG_DONTWAIT);
        if (rc == -EAGAIN || rc == -EWOULDBLOCK) {
            break;
        }
        p.backlog.pop_front();  // sent, or the owner is gone: the client sees a hang-up
    }
    bool want = !p.backlog.empty();
    if (want != p.want_out) {
        p.want_out = want;
        epoll_mod(p.end.get(), key(Tag::Port, p.id),
                  EPOLLRDHUP | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u));
    }
}

void Kernel::on_port(uint64_t id, uint32_t events) {
    auto it = ports_.find(id);
    if (it == ports_.end()) {
        return;
    }
    if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
        remove_port(id);  // the owner closed the port
        return;
    }
    if (events & EPOLLOUT) {
        flush_backlog(*it->second);
    }
}

void Kernel::remove_port(uint64_t id) {
    auto it = ports_.find(id);
    if (it == ports_.end()) {
        return;
    }
    epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second->end.get(), nullptr);
    ports_.erase(it);
}

json Kernel::status() const {
    json progs = json::array();
    for (const Proc &p : procs_) {
        json j = {{"name", p.spec.name},
                  {"identity", p.spec.identity},
                  {"pid", p.pid},
                  {"state", p.state},
                  {"log", p.log_path}};
        if (p.reaped) {
            j["exit_status"] = p.exit_status;
            if (p.signal != 0) {
                j["signal"] = p.signal;
            }
        }
        progs.push_back(j);
    }
    json ports = json::array();
    for (const auto &[id, p] : ports_) {
        auto owner = conns_.find(p->owner);
        json kinds = json::array();
        if (p->kinds & PORT_FROM_SECURE_APPS) {
            kinds.push_back("secure");
        }
        if (p->kinds & PORT_FROM_NORMAL_WORLD) {
            kinds.push_back("normal");
        }
        ports.push_back({{"name", p->name},
                         {"owner", owner != conns_.end() ? owner->second->name : "?"},
                         {"queue_len", p->queue_len},
                         {"max_size", p->max_size},
                         {"kinds", kinds}});
    }
    json clients = json::array();
    for (const auto &c : board_.clients) {
        clients.push_back(c);
    }
    return {{"board", board_.name}, {"run_dir", opts_.run_dir}, {"state_dir", opts_.state_dir},
            {"programs", progs},    {"ports", ports},           {"clients", clients}};
}

void Kernel::log_line(Proc &p, const std::string &line) {
    if (!opts_.quiet) {
        std::string out = "[" + p.spec.name + "] " + line + "\n";
        (void)!write(2, out.data(), out.size());
    }
    if (p.log_file.valid()) {
        std::string out = line + "\n";
        (void)!write(p.log_file.get(), out.data(), out.size());
    }
    size_t index = static_cast<size_t>(&p - procs_.data());
    for (auto it = log_waiters_.lower_bound(index);
         it != log_waiters_.end() && it->first == index;) {
        if (line.find(it->second.text) != std::string::npos) {
            reply(it->second.conn, {{"status", 0}, {"line", line}});
            it = log_waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void Kernel::finish_log_waiters(size_t index) {
    auto range = log_waiters_.equal_range(index);
    for (auto it = range.first; it != range.second; ++it) {
        reply(it->second.conn, {{"status", ERR_NOT_FOUND}});
    }
    log_waiters_.erase(index);
}

void Kernel::on_log(size_t index) {
    Proc &p = procs_[index];
    if (!p.log_open) {
        return;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(p.log_pipe.get(), buf, sizeof(buf));
        if (n > 0) {
            p.partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = p.partial.find('\n')) != std::string::npos) {
                log_line(p, p.partial.substr(0, nl));
                p.partial.erase(0, nl + 1);
            }
            // A program that never ends its line still gets logged, in pieces.
            if (p.partial.size() >= kMaxLogLine) {
                log_line(p, p.partial);
                p.partial.clear();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;  // all there is for now
        }
        break;  // end of stream: every writer is gone
    }
    if (!p.partial.empty()) {
        log_line(p, p.partial);
        p.partial.clear();
    }
    epoll_ctl(ep_.get(), EPOLL_CTL_DEL, p.log_pipe.get(), nullptr);
    p.log_pipe.reset();
    p.log_open = false;
    finish_log_waiters(index);
}

void Kernel::reap() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) {
            return;
        }
        for (size_t i = 0; i < procs_.size(); i++) {
            Proc &p = procs_[i];
            if (p.pid != pid) {
                continue;
            }
            // What the program wrote before it ended is in the log before anyone hears of it.
            on_log(i);
            p.reaped = true;
            if (WIFEXITED(st)) {
                p.exit_status = WEXITSTATUS(st);
                p.state = "exited";
            } else {
                p.signal = WTERMSIG(st);
                p.exit_status = 128 + p.signal;
                p.state = "killed";
            }
            if (!stopping_) {
                std::fprintf(stderr, "velka-sim: %s ended with status %d\n", p.spec.name.c_str(),
                             p.exit_status);
            }
            settle(static_cast<int>(i));
            auto range = exit_waiters_.equal_range(i);
            for (auto it = range.first; it != range.second; ++it) {
                reply(it->second,
                      {{"status", 0}, {"exit_status", p.exit_status}, {"signal", p.signal}});
            }
            exit_waiters_.erase(i);
        }
    }
}

void Kernel::on_signal() {
    signalfd_siginfo si{};
    while (read(sigfd_.get(), &si, sizeof(si)) == sizeof(si)) {
        if (si.ssi_signo == SIGCHLD) {
            reap();
        } else {
            stopping_ = true;
        }
    }
}

void Kernel::settle(int program) {
    if (program >= 0 && static_cast<size_t>(program) < procs_.size()) {
        procs_[program].settled = true;
    }
    check_ready();
}

// The device is up once every program waits in its event loop, waits for a port or has
// ended, or after kSettleLimitMs whatever they do.
void Kernel::check_ready() {
    if (ready_sent_ || ready_deadline_ms_ == 0) {
        return;
    }
    bool all = true;
    for (const Proc &p : procs_) {
        all = all && p.settled;
    }
    if (!all && mono_ms() < ready_deadline_ms_) {
        return;
    }
    ready_sent_ = true;
    std::fprintf(stderr, "velka-sim: device %s up with %zu programs\n", board_.name.c_str(),
                 procs_.size());
    if (opts_.ready_fd >= 0) {
        (void)!write(opts_.ready_fd, "ready\n", 6);
        close(opts_.ready_fd);
        opts_.ready_fd = -1;
    }
}

void Kernel::loop() {
    while (!stopping_) {
        epoll_event evs[32];
        int timeout = -1;
        if (!ready_sent_) {
            timeout = static_cast<int>(std::max<int64_t>(ready_deadline_ms_ - mono_ms(), 0));
        }
        int n = epoll_wait(ep_.get(), evs, 32, timeout);
        if (n == 0) {
            check_ready();
        }
        if (n < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < n && !stopping_; i++) {
            uint64_t k = evs[i].data.u64;
            Tag tag = static_cast<Tag>(k >> 56);
            uint64_t id = k & ((1ull << 56) - 1);
            switch (tag) {
                case Tag::Listen:
                    on_listen();
                    break;
                case Tag::Signal:
                    on_signal();
                    break;
                case Tag::Conn:
                    if (evs[i].events & EPOLLIN) {
                        on_conn(id);
                    } else {
                        close_conn(id);
                    }
                    break;
                case Tag::Port:
                    on_port(id, evs[i].events);
                    break;
                case Tag::Log:
                    on_log(static_cast<size_t>(id));
                    break;
            }
        }
    }
}

void Kernel::stop_all() {
    for (Proc &p : procs_) {
        if (p.pid > 0 && !p.reaped) {
            kill(p.pid, SIGTERM);
        }
    }
    auto running = [this] {
        for (const Proc &p : procs_) {
            if (p.pid > 0 && !p.reaped) {
                return true;
            }
        }
        return false;
    };
    int64_t deadline = mono_ms() + 2000;
    while (running() && mono_ms() < deadline) {
        epoll_event ev{};
        int left = static_cast<int>(deadline - mono_ms());
        if (epoll_wait(ep_.get(), &ev, 1, left > 0 ? left : 0) > 0) {
            Tag tag = static_cast<Tag>(ev.data.u64 >> 56);
            if (tag == Tag::Signal) {
                on_signal();
            } else if (tag == Tag::Log) {
                on_log(static_cast<size_t>(ev.data.u64 & ((1ull << 56) - 1)));
            } else if (tag == Tag::Conn && !(ev.events & EPOLLIN)) {
                close_conn(ev.data.u64 & ((1ull << 56) - 1));
            } else if (tag == Tag::Conn) {
                on_conn(ev.data.u64 & ((1ull << 56) - 1));
            }
        }
    }
    for (Proc &p : procs_) {
        if (p.pid > 0 && !p.reaped) {
            kill(p.pid, SIGKILL);
            // Whatever the program spawned in its group goes too.
            kill(-p.pid, SIGKILL);
        }
    }
    while (running()) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            break;
        }
        for (size_t i = 0; i < procs_.size(); i++) {
            if (procs_[i].pid == pid) {
                on_log(i);
                procs_[i].reaped = true;
                procs_[i].signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
                procs_[i].exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + procs_[i].signal;
                procs_[i].state = WIFEXITED(st) ? "exited" : "killed";
            }
        }
    }
    for (Proc &p : procs_) {
        if (p.pid > 0) {
            kill(-p.pid, SIGKILL);
        }
    }
}

int Kernel::run() {
    if (!setup()) {
        return 1;
    }
    procs_.resize(board_.programs.size());
    for (size_t i = 0; i < procs_.size(); i++) {
        procs_[i].spec = board_.programs[i];
    }
    for (size_t i = 0; i < procs_.size(); i++) {
        bool launched = false;
        try {
            launched = launch(i);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "velka-sim: %s: %s\n", procs_[i].spec.name.c_str(), e.what());
        }
        if (!launched) {
            std::fprintf(stderr, "velka-sim: can't launch %s\n", procs_[i].spec.name.c_str());
            procs_[i].state = "failed";
        }
    }
    for (size_t i = 0; i < procs_.size(); i++) {
        if (procs_[i].state == "failed") {
            procs_[i].settled = true;
        }
    }
    ready_deadline_ms_ = mono_ms() + kSettleLimitMs;
    check_ready();
    loop();
    stop_all();
    unlink(sock_path_.c_str());
    std::fprintf(stderr, "velka-sim: device %s stopped\n", board_.name.c_str());
    return 0;
}

}  // namespace

int run_kernel(const Board &board, const KernelOptions &opts) {
    Kernel k(board, opts);
    return k.run();
}

}  // namespace sim
