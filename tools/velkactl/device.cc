#include "tools/velkactl/device.h"

#include <velka/types.h>

#include "sim/kernel/dirs.h"
#include "tools/velkactl/decode.h"

namespace velkactl {

std::string default_run_dir() {
    return sim::default_run_dir("default");
}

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

}  // namespace velkactl
