// Receiving one reply on a client channel, shared by the runtime's service clients.
#pragma once

#include <velka/ipc.h>

namespace velka_rt {

// Waits without a time limit until a message is queued on chan and reports it in *out.
// Returns 0 or the failing wait_handle/get_msg status (ERR_CHANNEL_CLOSED once the peer
// is gone and nothing is queued).
int wait_reply(handle_t chan, pending_msg_info *out);

// Reads the whole pending message into buf, which must hold exactly info.len bytes, and
// retires it. Returns info.len or the read_msg status (ERR_BAD_LEN for a short read).
int read_whole_reply(handle_t chan, const pending_msg_info &info, void *buf);

// Retires a message the caller refuses to read.
void drop_reply(handle_t chan, const pending_msg_info &info);

}  // namespace velka_rt
