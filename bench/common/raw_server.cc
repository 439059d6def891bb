#include "bench/common/raw_server.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

bool RawServer::start(const std::function<void(int fd)> &serve) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    child_ = fork();
    if (child_ == 0) {
        close(sv[0]);
        serve(sv[1]);
        _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
    return child_ > 0;
}

RawServer::~RawServer() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (child_ > 0) {
        waitpid(child_, nullptr, 0);
    }
}

}  // namespace bench
