// Framing shared by the host library and the host kernel: control messages are JSON texts
// (connect requests and replies: binary records, see chan_proto.h) in SOCK_SEQPACKET
// datagrams, with descriptors passed as SCM_RIGHTS.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    ~UniqueFd() {
        reset();
    }
    int get() const {
        return fd_;
    }
    bool valid() const {
        return fd_ >= 0;
    }
    int release() {
        return std::exchange(fd_, -1);
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

namespace wire {

// Most descriptors one datagram carries.
constexpr size_t kMaxFds = 16;
// Largest control message.
constexpr size_t kMaxControlMsg = 192 * 1024;

// Sends one datagram with descriptors (not taken over). Returns 0 or -errno.
int send_packet(int fd, const void *data, size_t len, const int *fds, size_t nfds, int flags);
// Receives one datagram; the descriptors it carried are appended to fds (close-on-exec).
// Returns the length (with *truncated set when it did not fit), 0 at end of stream, -errno.
ssize_t recv_packet(int fd, void *buf, size_t cap, std::vector<UniqueFd> *fds, int flags,
                    bool *truncated);

// Blocking receive of one control message into a buffer of kMaxControlMsg bytes of this
// thread, valid until its next call. Returns the length; 0 at end of stream, on error or
// when it did not fit.
size_t recv_control(int fd, const char **data, std::vector<UniqueFd> *fds);
// A control message's JSON object; false when it is none.
bool parse_json(const char *data, size_t len, nlohmann::json *out);

int send_json(int fd, const nlohmann::json &msg, const std::vector<int> &fds = {});
// Blocking receive of one JSON message. False at end of stream, on error or bad JSON.
bool recv_json(int fd, nlohmann::json *out, std::vector<UniqueFd> *fds);

}  // namespace wire
}  // namespace host
