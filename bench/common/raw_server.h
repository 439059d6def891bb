// A floor's server: a forked child serving one end of a SOCK_SEQPACKET socket pair, with no
// platform in between. Start it before the process has threads (before a TestDevice).
#pragma once

#include <sys/types.h>

#include <functional>

namespace bench {

class RawServer {
public:
    // Forks a child that runs serve on its end; the child ends when serve returns.
    bool start(const std::function<void(int fd)> &serve);
    // This process's end.
    int fd() const {
        return fd_;
    }
    // Closes this end, which ends the child, and reaps it.
    ~RawServer();

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

}  // namespace bench
