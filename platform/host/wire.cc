/*
 * Moves datagrams and the descriptors attached to them through sockets. JSON sending and receiving
 * are layered on send_packet and recv_packet, with recv_control supplying the receive buffer. The
 * packet calls and send_json return a negative errno, while the control and JSON receivers fold
 * failures into 0 or false. Descriptors received before such a failure still land in the caller's
 * vector, which owns them.
 */
#include "platform/host/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace host {

// fd must not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

namespace wire {

int send_packet(int fd, const void *data, size_t len, const int *fds, size_t nfds, int flags) {
    if (nfds > kMaxFds) {
        return -EINVAL;
    }
    iovec iov{const_cast<void *>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (nfds > 0) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: one descriptor on
        // 64-bit Linux takes 24 bytes of space with a cmsg_len of 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer shows up as -EPIPE instead of a SIGPIPE that could end
        // the process.
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

ssize_t recv_packet(int fd, void *buf, size_t cap, std::vector<UniqueFd> *fds, int flags,
                    bool *truncated) {
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -errno;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // cmsg_len includes the header: on 64-bit Linux three descriptors give 28, and (28 - 16) /
        // 4 = 3.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got = -1;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds->emplace_back(got);
        }
    }
    // Descriptors that did not fit count as truncation too, not only cut data.
    if (truncated != nullptr) {
        *truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    }
    return n;
}

int send_json(int fd, const nlohmann::json &msg, const std::vector<int> &fds) {
    std::string text = msg.dump();
    // The limit equals recv_control's buffer, so a larger text would be cut and dropped there.
    if (text.size() > kMaxControlMsg) {
        return -EMSGSIZE;
    }
    return send_packet(fd, text.data(), text.size(), fds.data(), fds.size(), 0);
}

size_t recv_control(int fd, const char **data, std::vector<UniqueFd> *fds) {
    // Not filled: only the bytes received are read, and untouched pages cost nothing.
    thread_local std::unique_ptr<char[]> buf(new char[kMaxControlMsg]);
    bool truncated = false;
    ssize_t n = recv_packet(fd, buf.get(), kMaxControlMsg, fds, 0, &truncated);
    if (n <= 0 || truncated) {
        return 0;
    }
    *data = buf.get();
    return static_cast<size_t>(n);
}

bool parse_json(const char *data, size_t len, nlohmann::json *out) {
    *out = nlohmann::json::parse(data, data + len, nullptr, false);
    // Parsing runs with exceptions off, so bad text yields a discarded value; valid JSON such as
    // an array or a number is refused as well.
    return !out->is_discarded() && out->is_object();
}

bool recv_json(int fd, nlohmann::json *out, std::vector<UniqueFd> *fds) {
    const char *data = nullptr;
    size_t n = recv_control(fd, &data, fds);
    return n > 0 && parse_json(data, n, out);
}

}  // namespace wire
}  // namespace host
