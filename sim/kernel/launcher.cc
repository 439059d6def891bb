// The program launcher: each program of the board becomes a child process with its control
// socket, its identity and its region table, and its standard error goes to log capture.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/host/internal.h"
#include "sim/common/hex.h"
#include "sim/kernel/kernel_state.h"

namespace sim::kernel {
namespace {

// Turns a region's file spec into a path. After "state:" or "run:" the name must be a single path
// component, so "state:nv.bin" gives state_dir + "/nv.bin" with *create set, while "run:.." and
// "state:a/b" give an empty string, which launch() reports as a bad name. Other specs are used as
// they are when absolute and otherwise taken from base_dir, and *create stays false.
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
    // A prefixed spec with a bad name must stop here, or "state:../x" would fall through and be
    // taken as a relative path under base_dir.
    if (spec.rfind("state:", 0) == 0 || spec.rfind("run:", 0) == 0) {
        return std::string();
    }
    return spec[0] == '/' ? spec : b.base_dir + "/" + spec;
}

}  // namespace

// Builds the launch message, queues it on the control socket, then forks. The watches and the Conn
// are set up only after the fork has succeeded, so a false return leaves no connection behind.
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
                // The file is only ever grown: one of 100 bytes for a region of 4096 gets 3996
                // zero bytes at its end, and one that is large enough keeps its content from
                // earlier runs.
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
            // File regions are read-only unless the board says otherwise, which replaces the
            // default of true set above.
            out["writable"] = r.value("writable", false);
        } else {
            out["type"] = "zero";
            if (r.contains("hex")) {
                out["type"] = "file";
                // Given content reaches the program through a file of its own, named by program
                // and region number so that two regions never share one. It stays writable by
                // default, as a zero region is.
                std::string path =
                    opts_.run_dir + "/region-" + p.spec.name + "-" + std::to_string(n) + ".bin";
                std::vector<uint8_t> bytes;
                if (!sim::from_hex(r["hex"].get<std::string>(), &bytes)) {
                    std::fprintf(stderr, "velka-sim: %s region %s: bad hex\n", p.spec.name.c_str(),
                                 num.c_str());
                    return false;
                }
                // Fits the content to the region: two bytes of hex for a size of 16 are followed
                // by 14 zeros, and content that is too long is cut.
                bytes.resize(r["size"].get<size_t>());
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char *>(bytes.data()),
                           static_cast<std::streamsize>(bytes.size()));
                out["path"] = path;
            }
        }
        // The key uses the parsed number, not the board's text for it: region 3 of a program
        // "demo" is looked up as "demo:3".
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
    // SOCK_SEQPACKET keeps message boundaries, so the launch message arrives as one record.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    // From here each return closes what was not moved away. That matters on success too: on_log()
    // sees the end of the stream only when no writer is left, so our copy of the write end must
    // go.
    UniqueFd mine(sv[0]), theirs(sv[1]), log_read(pipefd[0]), log_write(pipefd[1]);
    // Sent before the fork, so the message already waits in the socket when the program first
    // reads, and a message that can't be sent costs no process.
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
        // A group of its own lets the reaper signal the program together with whatever it spawned,
        // through kill(-pid).
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl(). If it died between fork()
        // and that call, the child already has another parent, and this check ends it.
        if (getppid() != parent) {
            _exit(127);
        }
        // dup2() leaves close-on-exec off on the copies, so 1, 2 and 3 survive execv(). The
        // originals are closed with everything else from 4 up.
        dup2(theirs.get(), 3);
        dup2(log_write.get(), 1);
        dup2(log_write.get(), 2);
        close_range(4, ~0u, 0);
        // Blocked and ignored signals carry over an exec. A SIGTERM left blocked would keep the
        // request of stop_all() from being delivered.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setenv("VELKA_CTL_FD", "3", 1);
        const char *argv[] = {p.spec.name.c_str(), nullptr};
        execv(p.spec.binary.c_str(), const_cast<char *const *>(argv));
        // Reached only when execv() failed. Standard error is the log pipe by now, so this line
        // lands in the program's own log.
        std::fprintf(stderr, "velka-sim: can't start %s: %s\n", p.spec.binary.c_str(),
                     std::strerror(errno));
        _exit(127);
    }
    p.pid = pid;
    p.state = "running";
    p.log_open = true;
    p.log_pipe = std::move(log_read);
    // on_log() reads until EAGAIN, so a blocking pipe would stall the whole event loop.
    fcntl(p.log_pipe.get(), F_SETFL, O_NONBLOCK);
    epoll_add(p.log_pipe.get(), key(Tag::Log, index), EPOLLIN);

    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = std::move(mine);
    c->has_identity = true;
    // The identity comes from the board, not from anything the program sends, and port checks and
    // accept records rely on it.
    c->ident = id;
    c->program = static_cast<int>(index);
    c->name = p.spec.name;
    epoll_add(c->fd.get(), key(Tag::Conn, c->id), EPOLLIN);
    conns_[c->id] = std::move(c);
    return true;
}

}  // namespace sim::kernel
