// The host kernel's core: its socket and event loop, the connections of programs and
// outside clients with their requests, the device's status and readiness.
#include "sim/kernel/kernel.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <velka/ipc.h>

#include "platform/host/internal.h"
#include "sim/kernel/kernel_state.h"

namespace sim {
namespace kernel {

// Counted from the end of the launches, as run() adds it to the clock after the last one.
constexpr int64_t kSettleLimitMs = 10000;

// The monotonic clock keeps a change of the wall clock from stretching or cutting the settle
// limit.
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The key k comes back with each event. It holds an id and not a pointer, so an event for a
// connection already closed finds nothing in the map instead of freed memory.
void Kernel::epoll_add(int fd, uint64_t k, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
}

// EPOLL_CTL_MOD replaces both the event mask and the key, so a caller passes the full set again,
// not just the change.
void Kernel::epoll_mod(int fd, uint64_t k, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev);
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
    // A signalfd needs its signals blocked, or their normal action would still happen: SIGTERM
    // would end the process before stop_all() could run.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sigfd_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    epoll_add(sigfd_.get(), key(Tag::Signal, 0), EPOLLIN);

    sock_path_ = opts_.run_dir + "/kernel.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test is >= because the terminating zero needs a byte too: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 don't.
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
    // bind() fails on a name that exists, even with no listener behind it. The probe has to come
    // first, since unlinking would cut a running device off from new clients.
    unlink(sock_path_.c_str());
    if (bind(listen_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_.get(), 64) != 0) {
        std::fprintf(stderr, "velka-sim: can't listen on %s: %s\n", sock_path_.c_str(),
                     std::strerror(errno));
        return false;
    }
    // On Linux, connecting needs write permission on the socket file, so this mode keeps other
    // ordinary users out.
    chmod(sock_path_.c_str(), 0600);
    epoll_add(listen_.get(), key(Tag::Listen, 0), EPOLLIN);
    mkdir((opts_.run_dir + "/logs").c_str(), 0700);
    return true;
}

// The connection is looked up by id, so an answer to one that has closed in the meantime is
// dropped quietly.
void Kernel::reply(uint64_t conn, const json &msg, const std::vector<int> &fds) {
    auto it = conns_.find(conn);
    if (it != conns_.end()) {
        host::wire::send_json(it->second->fd.get(), msg, fds);
    }
}

// Accepts until accept4() fails. The listening socket is non-blocking, so an empty queue ends the
// loop and doesn't stall the device. A new connection starts as an outside client with no
// identity.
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
    const char *data = nullptr;
    std::vector<UniqueFd> fds;
    size_t n = host::wire::recv_control(it->second->fd.get(), &data, &fds);
    host::ConnectRequest head{};
    if (n >= sizeof(head)) {
        // Copied rather than cast, because the buffer need not be aligned for the struct. It is
        // done only when the message is long enough to hold the header.
        std::memcpy(&head, data, sizeof(head));
    }
    if (head.magic == host::kConnectMagic) {
        on_binary_connect(*it->second, data, n);
        return;
    }
    json req;
    // An empty read or text that isn't JSON ends the connection without a reply. A well-formed
    // request with a bad field gets an error below and the connection stays open.
    if (n == 0 || !host::wire::parse_json(data, n, &req)) {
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

// Undoes all that the connection took part in. The ids of its ports are gathered first, since
// erasing entries of ports_ during the walk would break the iteration.
void Kernel::close_conn(uint64_t id) {
    std::vector<uint64_t> owned;
    for (auto &[pid, p] : ports_) {
        if (p->owner == id) {
            owned.push_back(pid);
        }
        // Done for each port, not just the owned ones: this connection may have been a client of
        // any of them, and the pages are listed per port.
        p->pages.forget(id);
    }
    for (uint64_t pid : owned) {
        remove_port(pid);
    }
    std::erase_if(connect_waiters_, [id](const auto &kv) { return kv.second == id; });
    std::erase_if(exit_waiters_, [id](const auto &kv) { return kv.second == id; });
    std::erase_if(log_waiters_, [id](const auto &kv) { return kv.second.conn == id; });
    // Comes last because it destroys the Conn and closes its socket. A reference to the Conn is
    // dead after this call.
    conns_.erase(id);
}

// Dispatches on "op". A missing field takes the default given to value(), while one of the wrong
// type throws and is answered in on_conn().
void Kernel::handle(Conn &c, const json &req) {
    std::string op = req.value("op", std::string());
    uint64_t id = c.id;
    if (op == "hello") {
        std::string label = req.value("identity", std::string());
        // An identity is claimed once per connection, and only from the labels the board lists for
        // clients. A second hello is refused even with the same label.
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
        // Cleared so that the answer goes out as JSON, even if an earlier connect on this
        // connection was a binary one.
        c.binary_connect = false;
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
        // The size of procs_ stands for "not found", as no valid index reaches it.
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
        if (op == "wait_exit") {
            wait_exit(id, index);
        } else {
            wait_log(id, index, req.value("text", std::string()));
        }
    } else if (op == "event_loop") {
        note_event_loop(c.program);  // a notice: no reply
    } else if (op == "down") {
        // Only sets the flag: loop() ends after this handler returns, and run() then does the
        // teardown. No reply is sent.
        stopping_ = true;
    } else if (op == "power_cut" && c.program >= 0) {
        power_cut(c.program);  // a notice: no reply
    } else {
        reply(id, {{"status", ERR_NOT_SUPPORTED}});
    }
}

json Kernel::status() const {
    json progs = json::array();
    for (const Proc &p : procs_) {
        json j = {{"name", p.spec.name},
                  {"identity", p.spec.identity},
                  {"pid", p.pid},
                  {"state", p.state},
                  {"log", p.log_path}};
        // The exit fields appear only once the program is reaped, so a reader never sees the -1
        // placeholder. "signal" is added only when it isn't zero.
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
    // Stays "starting" until readiness is announced, then tells whether all programs settled or
    // the limit ran out.
    const char *up = !ready_sent_ ? "starting" : ready_by_limit_ ? "time limit" : "settled";
    return {{"board", board_.name},
            {"run_dir", opts_.run_dir},
            {"state_dir", opts_.state_dir},
            {"up", up},
            {"programs", progs},
            {"ports", ports},
            {"clients", clients}};
}

// Gives null for -1, the index of outside clients, so their notices change no program.
Proc *Kernel::program_of(int program) {
    if (program < 0 || static_cast<size_t>(program) >= procs_.size()) {
        return nullptr;
    }
    return &procs_[program];
}

void Kernel::note_event_loop(int program) {
    if (Proc *p = program_of(program)) {
        p->in_event_loop = true;
    }
    check_ready();
}

void Kernel::note_parked(int program, bool parked) {
    if (Proc *p = program_of(program)) {
        // Unlike in_event_loop, this goes both ways: an answered connect sets it back to false and
        // the program counts as unsettled again.
        p->awaits_port = parked;
    }
    check_ready();
}

// The device is up once every program is at once in its event loop, parked on a port that
// nothing registered yet, or ended: then no program of the board will register another
// port (a program that awaits a port some other program will register is parked, but the
// other one is not settled until it is past its create_port). After kSettleLimitMs it is
// up whatever the programs do.
void Kernel::check_ready() {
    // A zero deadline means run() is still launching. Without this test the clock would already be
    // past the deadline, and the first notice would announce the device as up by time limit.
    if (ready_sent_ || ready_deadline_ms_ == 0) {
        return;
    }
    bool all = true;
    for (const Proc &p : procs_) {
        all = all && p.settled();
    }
    // With a deadline of 15000, an unsettled program holds readiness back at 14999 but not at
    // 15000. A board without programs leaves all true and is up at once.
    if (!all && mono_ms() < ready_deadline_ms_) {
        return;
    }
    ready_sent_ = true;
    ready_by_limit_ = !all;
    std::fprintf(stderr, "velka-sim: device %s up with %zu programs\n", board_.name.c_str(),
                 procs_.size());
    if (opts_.ready_fd >= 0) {
        (void)!write(opts_.ready_fd, "ready\n", 6);
        // Closing gives the reader an end of file after the line, and -1 marks the descriptor as
        // gone.
        close(opts_.ready_fd);
        opts_.ready_fd = -1;
    }
}

void Kernel::loop() {
    while (!stopping_) {
        epoll_event evs[32];
        int timeout = -1;
        if (!ready_sent_) {
            // Clamped at 0 because epoll_wait() takes -1 as "wait forever". A deadline 300 ms in
            // the past gives 0, not -300.
            timeout = static_cast<int>(std::max<int64_t>(ready_deadline_ms_ - mono_ms(), 0));
        }
        int n = epoll_wait(ep_.get(), evs, 32, timeout);
        // Zero events means the timeout ran out, which can happen only before readiness, so the
        // limit is tested here.
        if (n == 0) {
            check_ready();
        }
        if (n < 0 && errno != EINTR) {
            return;
        }
        // After EINTR n is -1 and the body is skipped. Testing stopping_ again leaves the rest of
        // a batch unhandled once a request has stopped the device.
        for (int i = 0; i < n && !stopping_; i++) {
            uint64_t k = evs[i].data.u64;
            // Reverses key(): the top byte is the tag and the low 56 bits the id. Connection 5 has
            // the key 0x0300000000000005, as Tag::Conn is 3.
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
                    // Input is tested before hang-up, so messages a peer sent just before closing
                    // are still handled.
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

int Kernel::run() {
    if (!setup()) {
        return 1;
    }
    // Sized once before the first launch, so the entries don't move while programs are being
    // started.
    procs_.resize(board_.programs.size());
    for (size_t i = 0; i < procs_.size(); i++) {
        procs_[i].spec = board_.programs[i];
    }
    for (size_t i = 0; i < procs_.size(); i++) {
        bool launched = false;
        try {
            // An exception is caught per program: one that can't start doesn't keep the others
            // from running.
            launched = launch(i);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "velka-sim: %s: %s\n", procs_[i].spec.name.c_str(), e.what());
        }
        if (!launched) {
            std::fprintf(stderr, "velka-sim: can't launch %s\n", procs_[i].spec.name.c_str());
            // settled() counts "failed" as settled, so this program doesn't hold readiness back
            // until the limit.
            procs_[i].state = "failed";
        }
    }
    ready_deadline_ms_ = mono_ms() + kSettleLimitMs;
    // If everything has already settled or failed, no notice may follow, and the device would sit
    // as "starting" until the limit.
    check_ready();
    loop();
    stop_all();
    // Closing a Unix socket leaves its file behind, so the name is removed here.
    unlink(sock_path_.c_str());
    std::fprintf(stderr, "velka-sim: device %s stopped\n", board_.name.c_str());
    return 0;
}

}  // namespace kernel

// The Kernel keeps a reference to the board but a copy of the options. The board must outlive the
// call, which blocks until the device stops.
int run_kernel(const Board &board, const KernelOptions &opts) {
    kernel::Kernel k(board, opts);
    return k.run();
}

}  // namespace sim
