// The key-management client's methods as data, for code that picks one by name or by
// command number (velkactl's chip call, the chip peer): each with its command, its request
// type and a call that runs it on a client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/proto/message_types.h"

struct lockwright_method {
    const char *name;  // the method's name, e.g. "DeleteKey"
    uint16_t command;
    qrv_prototype_fn request_type;  // the default instance of its request type
    // Runs the method. A request of another type than request_type is refused with
    // QRV_STATUS_CODEC_FAILED and nothing is sent.
    uint32_t (*call)(LockwrightClient *client, const google::protobuf::MessageLite &request,
                     google::protobuf::MessageLite *reply);
};

// How many methods the client has (in command order).
size_t lockwright_method_count();
// The method at index (0 to count - 1), or null past the end.
const lockwright_method *lockwright_method_at(size_t index);
// The method of that name, or null.
const lockwright_method *lockwright_method_named(const char *name);
// The method of that command, or null for a command without one.
const lockwright_method *lockwright_method_for_command(uint32_t command);
