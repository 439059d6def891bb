// The cryptogram service "com.corvale.velka.hwiecs" as velkactl speaks to it: the service,
// its requests and status names, shared by the iecs and keybox commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/vaultcore/iecs/iecs_msg.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"

namespace velkactl {

extern const Service kIecsService;

// A key of a request: the bytes (type IECS_KEY_IN_REQUEST), or the device's key when
// absent (type IECS_KEY_DEVICE).
using RequestKey = std::optional<Bytes>;

// The key words of a request (key1 type, key1, key2 type, key2; 144 bytes), for the
// cryptogram service's requests and the keybox service's command 2000.
Bytes iecs_key_words(const RequestKey &key1, const RequestKey &key2);

// A request of command cmd with its keys and data.
Bytes iecs_request(uint32_t cmd, const RequestKey &key1, const RequestKey &key2, const Bytes &data);

// "AUTH_FAILED (5)", or the bare number.
std::string describe_iecs_status(uint32_t status);

// The data of a command: the one HEX word left in inv.args or the bytes of --in-file;
// nullopt after a usage error or a failed read (*status set).
std::optional<Bytes> take_data(Invocation &inv, int *status);

// Writes the output to --out-file when given, else prints "label: HEX"; the exit status.
int put_output(Invocation &inv, const std::optional<std::string> &out_file, const char *label,
               const Bytes &data);

}  // namespace velkactl
