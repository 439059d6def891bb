// The host kernel's state and the class that runs it, shared by the files of its roles:
// the core (kernel.cc: event loop, connections, requests, readiness), the program
// launcher (launcher.cc), the port registry (port_registry.cc), log capture
// (log_capture.cc) and reaping (reaper.cc). Not for outside use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/chan_proto.h"
#include "platform/host/wire.h"
#include "sim/kernel/board.h"
#include "sim/kernel/chan_pages.h"
#include "sim/kernel/kernel_options.h"

namespace sim::kernel {

using host::UniqueFd;
using nlohmann::json;

int64_t mono_ms();

enum class Tag : uint8_t { Listen = 1, Signal, Conn, Port, Log };

inline uint64_t key(Tag t, uint64_t id) {
    return (static_cast<uint64_t>(t) << 56) | id;
}

struct Conn {
    uint64_t id = 0;
    UniqueFd fd;
    bool has_identity = false;
    Identity ident;
    int program = -1;             // index of the program it belongs to, -1 for outside clients
    std::string name;             // program name or "client:<label>"
    bool binary_connect = false;  // its pending connect answers with a ConnectReply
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
    ChannelPages pages;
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
    bool in_event_loop = false;  // has waited on a handle set: its start-up is done
    bool awaits_port = false;    // parked in a connect for a port that doesn't exist yet
    // Settled: it can register no port before something else happens. A program whose
    // parked connect is answered goes on with its start-up and is unsettled again.
    bool settled() const {
        return in_event_loop || awaits_port || reaped || state == "failed";
    }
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
    // A program (a device model in it) cut the power: every program ends at once.
    void power_cut(int program);
    void on_listen();
    void on_signal();
    void on_conn(uint64_t id);
    void on_port(uint64_t id, uint32_t events);
    void on_log(size_t index);
    void close_conn(uint64_t id);
    void handle(Conn &c, const json &req);
    void reply(uint64_t conn, const json &msg, const std::vector<int> &fds = {});
    void do_create_port(Conn &c, const json &req);
    void on_binary_connect(Conn &c, const char *data, size_t len);
    void do_connect(Conn &c, const std::string &name, bool await);
    // Answers a connect in the form it was asked in; p and fds only on success.
    void connect_reply(uint64_t conn, int status, const Port *p = nullptr, uint64_t page_id = 0,
                       const std::vector<int> &fds = {});
    void finish_connect(uint64_t conn, Port &p);
    void flush_backlog(Port &p);
    void remove_port(uint64_t id);
    json status() const;
    void reap();
    void log_line(Proc &p, const std::string &line);
    void finish_log_waiters(size_t index);
    void wait_log(uint64_t id, size_t index, const std::string &text);
    void wait_exit(uint64_t id, size_t index);
    // The program's start-up reached its event loop, or its connect parked or was answered.
    void note_event_loop(int program);
    void note_parked(int program, bool parked);
    void check_ready();
    Proc *program_of(int program);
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
    bool ready_by_limit_ = false;  // up because the settle limit passed
    int64_t ready_deadline_ms_ = 0;
};

}  // namespace sim::kernel
