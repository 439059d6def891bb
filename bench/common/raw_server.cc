/*
 * Runs a serve function in a forked child joined to the caller by a message-preserving socket
 * pair, and carries open descriptors beside a datagram's bytes as ancillary data.
 */
#include "bench/common/raw_server.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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
        // _exit skips the exit handlers and stdio flushing that would act on state copied from the
        // parent.
        _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
    return child_ > 0;
}

RawServer::~RawServer() {
    if (fd_ >= 0) {
        // Close before waiting: a child blocked in a receive sees the end of the stream only after
        // this, so the reverse order could hang.
        close(fd_);
    }
    if (child_ > 0) {
        waitpid(child_, nullptr, 0);
    }
}

ssize_t send_fds(int sock, const void *data, size_t len, const int *fds, int nfds) {
    if (nfds < 0 || nfds > kMaxFds) {
        return -1;
    }
    iovec iov{const_cast<void *>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (nfds > 0) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        // Excludes the trailing padding that msg_controllen includes, so the receiver can compute
        // the count from it.
        cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
    }
    return sendmsg(sock, &mh, 0);
}

ssize_t recv_fds(int sock, void *data, size_t cap, int *fds, int *nfds) {
    iovec iov{data, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    *nfds = 0;
    ssize_t n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    cmsghdr *cm = n >= 0 ? CMSG_FIRSTHDR(&mh) : nullptr;
    // On 64-bit Linux, one descriptor gives cmsg_len 20; minus the 16-byte header, divided by 4,
    // that is 1.
    if (cm != nullptr && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        *nfds = (int)((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(fds, CMSG_DATA(cm), sizeof(int) * *nfds);
    }
    return n;
}

}  // namespace bench
