// Reaping: ended programs' exit statuses and their waiters, the signals that stop the
// device, and stopping every program when it goes down.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <velka/ipc.h>

#include "sim/kernel/kernel_state.h"

namespace sim::kernel {

// Answers when the program has ended: at once if it has.
void Kernel::wait_exit(uint64_t id, size_t index) {
    Proc &p = procs_[index];
    if (p.reaped) {
        reply(id, {{"status", 0}, {"exit_status", p.exit_status}, {"signal", p.signal}});
    } else {
        // Answered later by reap(), which also drops the entry.
        exit_waiters_.emplace(index, id);
    }
}

void Kernel::reap() {
    // Several children can end behind one SIGCHLD, so this collects until waitpid() has no more: 0
    // means the rest still run, -1 that there are none.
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
                // The shell's convention: SIGKILL, signal 9, gives 137. The signal field tells it
                // apart from a program that itself exited with 137.
                p.exit_status = 128 + p.signal;
                p.state = "killed";
            }
            if (!stopping_) {
                std::fprintf(stderr, "velka-sim: %s ended with status %d\n", p.spec.name.c_str(),
                             p.exit_status);
            }
            check_ready();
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
    // Takes all queued signals and ends at the first read that gives no full record. Any signal
    // but SIGCHLD asks the device to stop.
    while (read(sigfd_.get(), &si, sizeof(si)) == sizeof(si)) {
        if (si.ssi_signo == SIGCHLD) {
            reap();
        } else {
            stopping_ = true;
        }
    }
}

// Uses SIGKILL alone, so no program gets to tidy up or save state. It only sends the signals and
// sets the flag; the reaping happens elsewhere.
void Kernel::power_cut(int program) {
    std::fprintf(stderr, "velka-sim: power cut by %s: every program stops at once\n",
                 procs_[static_cast<size_t>(program)].spec.name.c_str());
    for (Proc &p : procs_) {
        if (p.pid > 0 && !p.reaped) {
            kill(-p.pid, SIGKILL);
            // Also reaches a child that has not yet made its own group.
            kill(p.pid, SIGKILL);
        }
    }
    stopping_ = true;
}

// Asks with SIGTERM, allows two seconds in all for every program together, then kills and reaps
// what is left.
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
        // Time may run out between the loop's test and this line. A negative timeout would make
        // epoll_wait() block for good, hence the clamp to 0.
        int left = static_cast<int>(deadline - mono_ms());
        if (epoll_wait(ep_.get(), &ev, 1, left > 0 ? left : 0) > 0) {
            // The top 8 bits of the event key hold the tag and the low 56 the id or index. Logs
            // and requests are still served here, because a program stuck on a full pipe or an
            // unanswered call could not exit in time.
            Tag tag = static_cast<Tag>(ev.data.u64 >> 56);
            if (tag == Tag::Signal) {
                on_signal();
            } else if (tag == Tag::Log) {
                on_log(static_cast<size_t>(ev.data.u64 & ((1ull << 56) - 1)));
            } else if (tag == Tag::Conn && !(ev.events & EPOLLIN)) {
                // A hang-up with nothing left to read.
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
    // A blocking wait is enough, as SIGKILL can't be caught. Unlike reap(), this answers no exit
    // waiters.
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
    // Programs that ended earlier are included, since processes they spawned may live on in their
    // groups.
    for (Proc &p : procs_) {
        if (p.pid > 0) {
            kill(-p.pid, SIGKILL);
        }
    }
}

}  // namespace sim::kernel
