// The security chip's message types, one entry per message of the schema, each by its
// default instance: for code that picks a type by number or by full name (tools, the chip
// peer, tests) and makes its messages with New().
#pragma once

#include <stddef.h>

#include <google/protobuf/message_lite.h>

// The default instance of message type M as a MessageLite, for tables of types.
template <typename M>
const google::protobuf::MessageLite &qrv_prototype() {
    return M::default_instance();
}
using qrv_prototype_fn = const google::protobuf::MessageLite &(*)();

// How many message types the schema has.
size_t qrv_message_type_count();

// The default instance of type index (0 to count - 1), or null past the end.
const google::protobuf::MessageLite *qrv_message_type(size_t index);

// The default instance of the type whose full name is name (for example
// "mirrak.app.lockwright.KeyBlob"), or null when the schema has no such type.
const google::protobuf::MessageLite *qrv_message_type_named(const char *name);
