// One request and its reply on a channel through the Velka kernel calls alone (send_msg,
// a blocking wait, get_msg, read_msg, retire_msg): the client side the benchmarks time, with
// no copies or allocations of a client library in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/ipc.h>

namespace bench {

// Sends len bytes of msg with handles, waits for the reply and reads it into reply (up to
// cap bytes). Returns the reply's length, or a negative status.
int velka_call(handle_t chan, const void *msg, size_t len, const handle_t *handles,
               uint32_t num_handles, void *reply, size_t cap);

}  // namespace bench
