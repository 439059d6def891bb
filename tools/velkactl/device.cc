#include "tools/velkactl/device.h"

#include <velka/ipc.h>
#include <velka/types.h>

#include "platform/host/channel_info.h"
#include "tools/velkactl/decode.h"

namespace velkactl {

std::optional<nlohmann::json> device_status(Invocation &inv) {
    nlohmann::json status;
    if (!simclient::device_status(inv.run_dir, &status)) {
        inv.err << "velkactl: no device answers in " << inv.run_dir
                << " (start one with ./dev run, or give --run-dir)\n";
        return std::nullopt;
    }
    return status;
}

std::unique_ptr<simclient::Client> join_as(Invocation &inv, const std::string &identity) {
    int status = 0;
    std::unique_ptr<simclient::Client> client =
        simclient::Client::join(inv.run_dir, identity, &status);
    if (client == nullptr) {
        if (status == ERR_ACCESS_DENIED) {
            inv.err << "velkactl: the device does not let clients claim identity '" << identity
                    << "'\n";
        } else if (status == ERR_NOT_FOUND) {
            inv.err << "velkactl: no device answers in " << inv.run_dir
                    << " (start one with ./dev run, or give --run-dir)\n";
        } else {
            inv.err << "velkactl: can't join as '" << identity << "': " << describe_status(status)
                    << "\n";
        }
    }
    return client;
}

std::optional<std::string> take_identity(Invocation &inv, int *status) {
    bool missing = false;
    std::optional<std::string> id = take_option(&inv.args, "as", &missing);
    if (!id || id->empty()) {
        *status = usage_error(inv, "--as ID is required (an identity of the board's clients)");
        return std::nullopt;
    }
    return id;
}

Channel &Channel::operator=(Channel &&other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

handle_t Channel::release() {
    handle_t h = handle_;
    handle_ = NO_HANDLE;
    return h;
}

void Channel::reset() {
    if (handle_ >= 0) {
        close_handle(handle_);
    }
    handle_ = NO_HANDLE;
}

int refused_identity(Invocation &inv, const std::string &port, const std::string &identity) {
    return failure(inv, port + " refused identity '" + identity +
                            "' (the identity may not be on the port's access list)");
}

Channel connect_port(Invocation &inv, simclient::Client &client, const std::string &identity,
                     const std::string &port, uint32_t flags) {
    handle_t chan = client.connect(port, flags);
    if (chan == ERR_ACCESS_DENIED) {
        refused_identity(inv, port, identity);
        return Channel();
    }
    if (chan < 0) {
        failure(inv, "can't connect to " + port + ": " + describe_status(chan));
        return Channel();
    }
    return Channel(chan);
}

namespace {

// The service closed chan. A service closes the channel of a client it does not serve
// before it reads anything; one that read our messages closed it on what they said.
int channel_closed(Invocation &inv, handle_t chan, const Service &service,
                   const std::string &identity) {
    if (host::channel_peer_retired(chan) == 0) {
        return refused_identity(inv, service.port, identity);
    }
    return failure(inv, service.name + " closed the channel without a reply");
}

}  // namespace

int send_message(Invocation &inv, handle_t chan, const Service &service,
                 const std::string &identity, const Bytes &message,
                 const std::vector<handle_t> &handles) {
    int sent = simclient::send(chan, message, handles);
    if (sent == ERR_CHANNEL_CLOSED) {
        return channel_closed(inv, chan, service, identity);
    }
    if (sent < 0) {
        return failure(inv, "send failed: " + describe_status(sent));
    }
    return kExitOk;
}

int receive_reply(Invocation &inv, handle_t chan, const Service &service,
                  const std::string &identity, simclient::Message *reply) {
    int rc = simclient::receive(chan, reply, service.timeout_ms);
    if (rc == ERR_CHANNEL_CLOSED) {
        return channel_closed(inv, chan, service, identity);
    }
    if (rc == ERR_TIME_LIMIT) {
        return failure(inv, "no reply within " + std::to_string(service.timeout_ms) + " ms");
    }
    if (rc < 0) {
        return failure(inv, "no reply: " + describe_status(rc));
    }
    return kExitOk;
}

int send_request(Invocation &inv, handle_t chan, const Service &service,
                 const std::string &identity, const Bytes &request,
                 const std::vector<handle_t> &handles, simclient::Message *reply) {
    int status = send_message(inv, chan, service, identity, request, handles);
    return status != kExitOk ? status : receive_reply(inv, chan, service, identity, reply);
}

int call_service(Invocation &inv, const std::string &identity, const Service &service,
                 const Bytes &request, Bytes *reply) {
    std::unique_ptr<simclient::Client> client = join_as(inv, identity);
    if (client == nullptr) {
        return kExitFailed;
    }
    Channel chan = connect_port(inv, *client, identity, service.port);
    if (!chan.is_open()) {
        return kExitFailed;
    }
    simclient::Message msg;
    int status = send_request(inv, chan.get(), service, identity, request, {}, &msg);
    for (handle_t h : msg.handles) {
        close_handle(h);
    }
    if (status == kExitOk) {
        *reply = std::move(msg.data);
    }
    return status;
}

}  // namespace velkactl
