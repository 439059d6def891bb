// A floor's server: a forked child serving one end of a SOCK_SEQPACKET socket pair, with no
// platform in between. Start it before the process has threads (before a TestDevice).
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// One datagram with descriptors (SCM_RIGHTS, at most kMaxFds): the bytes sent, or -1.
constexpr int kMaxFds = 8;
ssize_t send_fds(int sock, const void *data, size_t len, const int *fds, int nfds);
// Receives one datagram and up to kMaxFds descriptors: the bytes received (0 at the end
// of the stream, -1 on an error), with *nfds descriptors in fds.
ssize_t recv_fds(int sock, void *data, size_t cap, int *fds, int *nfds);

}  // namespace bench
