#include "tools/velkactl/device.h"

#include <velka/ipc.h>
#include <velka/types.h>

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

Channel connect_port(Invocation &inv, simclient::Client &client, const std::string &port,
                     uint32_t flags) {
    handle_t chan = client.connect(port, flags);
    if (chan < 0) {
        failure(inv, "can't connect to " + port + ": " + describe_status(chan));
        return Channel();
    }
    return Channel(chan);
}

int receive_reply(Invocation &inv, handle_t chan, const Service &service,
                  simclient::Message *reply) {
    int rc = simclient::receive(chan, reply, service.timeout_ms);
    if (rc == ERR_CHANNEL_CLOSED) {
        return failure(inv, service.name + " closed the channel without a reply");
    }
    if (rc == ERR_TIME_LIMIT) {
        return failure(inv, "no reply within " + std::to_string(service.timeout_ms) + " ms");
    }
    if (rc < 0) {
        return failure(inv, "no reply: " + describe_status(rc));
    }
    return kExitOk;
}

int send_request(Invocation &inv, handle_t chan, const Service &service, const Bytes &request,
                 const std::vector<handle_t> &handles, simclient::Message *reply) {
    int sent = simclient::send(chan, request, handles);
    if (sent < 0) {
        return failure(inv, "send failed: " + describe_status(sent));
    }
    return receive_reply(inv, chan, service, reply);
}

int call_service(Invocation &inv, const std::string &identity, const Service &service,
                 const Bytes &request, Bytes *reply) {
    std::unique_ptr<simclient::Client> client = join_as(inv, identity);
    if (client == nullptr) {
        return kExitFailed;
    }
    Channel chan = connect_port(inv, *client, service.port);
    if (!chan.is_open()) {
        return kExitFailed;
    }
    simclient::Message msg;
    int status = send_request(inv, chan.get(), service, request, {}, &msg);
    for (handle_t h : msg.handles) {
        close_handle(h);
    }
    if (status == kExitOk) {
        *reply = std::move(msg.data);
    }
    return status;
}

}  // namespace velkactl
