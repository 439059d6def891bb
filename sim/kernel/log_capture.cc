// Log capture: each program's standard error, line by line, to our standard error with a
// program prefix and to the program's log file, and the waiters for a line.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <velka/ipc.h>

#include "sim/kernel/kernel_state.h"

namespace sim::kernel {
namespace {

constexpr size_t kMaxLogLine = 64 * 1024;

}  // namespace

// Answers with the first line of the program's log that holds text, when there is one.
void Kernel::wait_log(uint64_t id, size_t index, const std::string &text) {
    Proc &p = procs_[index];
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

}  // namespace sim::kernel
