/*
 * Wraps a host session in a Client that hands out channel and port handles, and moves messages and
 * shared memory over such handles with free functions. Client calls dereference the session
 * pointer unchecked, so join() is the way to get a usable object. receive() and accept() first try
 * to take what is queued and call wait_events() only when nothing is there. query() needs no
 * Client: it opens its own socket in the run directory for one request and one reply, and
 * device_status() is built on it.
 */
#include "sim/client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/host.h"
#include "platform/host/internal.h"
#include "platform/host/wire.h"
#include "sim/common/hex.h"

namespace simclient {

std::unique_ptr<Client> Client::join(const std::string &run_dir, const std::string &identity,
                                     int *status) {
    int st = 0;
    auto s = host::session_join(run_dir, identity, &st);
    // Written on success too, when the caller passes a pointer.
    if (status != nullptr) {
        *status = st;
    }
    if (!s) {
        return nullptr;
    }
    auto c = std::unique_ptr<Client>(new Client());
    c->session_ = std::move(s);
    return c;
}

Client::~Client() {
    // A client that did not call make_default() leaves the process default alone.
    if (is_default_) {
        host::set_default_session(nullptr);
    }
}

handle_t Client::connect(const std::string &port, uint32_t flags) {
    return host::session_connect(*session_, port.c_str(), flags);
}

handle_t Client::create_port(const std::string &name, uint32_t queue_len, uint32_t max_msg_size,
                             uint32_t client_kinds) {
    return host::session_create_port(*session_, name.c_str(), queue_len, max_msg_size,
                                     client_kinds);
}

app_uuid Client::uuid() const {
    return host::session_uuid(*session_);
}

void Client::make_default() {
    host::set_default_session(session_);
    is_default_ = true;
}

int send(handle_t chan, const std::vector<uint8_t> &data, const std::vector<handle_t> &handles) {
    // iov_entry also describes receive buffers, as in receive(), so its pointer is not const and
    // the cast is needed here.
    iov_entry iov{const_cast<uint8_t *>(data.data()), data.size()};
    std::vector<handle_t> hs = handles;
    msg_desc msg{1, &iov, static_cast<uint32_t>(hs.size()), hs.empty() ? nullptr : hs.data()};
    return send_msg(chan, &msg);
}

int wait_events(handle_t h, uint32_t *events, int32_t timeout_ms) {
    wait_event ev{};
    int rc = wait_handle(h, &ev, timeout_ms);
    if (rc == 0) {
        *events = ev.event;
    }
    return rc;
}

int receive(handle_t chan, Message *out, int32_t timeout_ms) {
    pending_msg_info info{};
    int rc = get_msg(chan, &info);
    // A wake-up alone does not say that a message is queued, so get_msg is asked again after each
    // one. Any status but ERR_NO_MSG ends the loop.
    while (rc == ERR_NO_MSG) {
        uint32_t events = 0;
        rc = wait_events(chan, &events, timeout_ms);
        if (rc != 0) {
            return rc;
        }
        rc = get_msg(chan, &info);
    }
    if (rc != 0) {
        return rc;
    }
    // The buffers take their sizes from info before the read: a message of 5 bytes and 2 handles
    // gets exactly that room.
    out->data.assign(info.len, 0);
    out->handles.assign(info.num_handles, NO_HANDLE);
    iov_entry iov{out->data.data(), out->data.size()};
    msg_desc msg{1, &iov, info.num_handles, out->handles.empty() ? nullptr : out->handles.data()};
    rc = read_msg(chan, info.msg_id, 0, &msg);
    // Comes before the check of rc, so a message whose read failed is given up as well.
    retire_msg(chan, info.msg_id);
    if (rc < 0) {
        return rc;
    }
    // read_msg reports a byte count. It becomes the final size of data, and the caller sees 0 for
    // success.
    out->data.resize(static_cast<size_t>(rc));
    return 0;
}

handle_t accept(handle_t port, app_uuid *peer, int32_t timeout_ms) {
    app_uuid dummy{};
    handle_t h = accept_channel(port, peer != nullptr ? peer : &dummy);
    // A channel handle or a real error is final; only an empty queue leads to the wait.
    if (h != ERR_NO_MSG) {
        return h;
    }
    uint32_t events = 0;
    int rc = wait_events(port, &events, timeout_ms);
    if (rc != 0) {
        return rc;
    }
    return accept_channel(port, peer != nullptr ? peer : &dummy);
}

int share_memory(size_t size, bool writable, SharedMemory *out) {
    if (size == 0 || out == nullptr) {
        return ERR_BAD_ARGS;
    }
    // MFD_ALLOW_SEALING has to be given at creation, or F_ADD_SEALS below fails. The shrink seal
    // keeps any holder from truncating the file under a mapping, where an access past the new end
    // raises SIGBUS.
    host::UniqueFd fd(memfd_create("velka-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return ERR_NO_MEM;
    }
    // The mapping outlives the descriptor, so fd may be moved away or closed afterwards.
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), (off_t)0);
    if (p == MAP_FAILED) {
        return ERR_NO_MEM;
    }
    host::UniqueFd send_fd;
    if (writable) {
        send_fd = std::move(fd);
    } else {
        // Opening the /proc entry makes a new open file description with its own read-only mode. A
        // dup() would share the writable one.
        std::string path = "/proc/self/fd/" + std::to_string(fd.get());
        send_fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!send_fd.valid()) {
            ::munmap(p, size);
            return ERR_NO_MEM;
        }
    }
    // release() gives up ownership, so send_fd does not close the descriptor on return.
    out->handle = host::memory_handle_from_fd(send_fd.release(), writable);
    out->data = static_cast<uint8_t *>(p);
    out->size = size;
    return 0;
}

void release(SharedMemory *mem) {
    // Empty fields are skipped and the struct is reset at the end, so a second call does nothing.
    if (mem->data != nullptr) {
        ::munmap(mem->data, mem->size);
    }
    if (mem->handle != NO_HANDLE) {
        close_handle(mem->handle);
    }
    *mem = SharedMemory{};
}

bool query(const std::string &run_dir, const nlohmann::json &request, nlohmann::json *reply,
           int timeout_ms) {
    std::string path = run_dir + "/kernel.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    host::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        host::wire::send_json(fd.get(), request) != 0) {
        return false;
    }
    pollfd p{fd.get(), POLLIN, 0};
    // Covers a time-out (0) and an error (negative). A timeout_ms of 0 sends the request and
    // hardly waits for the answer, which TestDevice::stop() relies on.
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return false;
    }
    std::vector<host::UniqueFd> fds;
    return host::wire::recv_json(fd.get(), reply, &fds);
}

bool device_status(const std::string &run_dir, nlohmann::json *out) {
    // A reply without "status" counts as a failure through the default of -1.
    return query(run_dir, {{"op", "status"}}, out, 10000) && out->value("status", -1) == 0;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    return sim::to_hex(bytes);
}

std::vector<uint8_t> from_hex(const std::string &text) {
    std::vector<uint8_t> bytes;
    return sim::from_hex(text, &bytes) ? bytes : std::vector<uint8_t>{};
}

}  // namespace simclient
