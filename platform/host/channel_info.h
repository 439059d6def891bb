// What the host platform knows about a channel beyond the kernel calls, for tools that
// explain a hang-up to their user.
#pragma once

namespace host {

// How many of this end's messages the other end of a channel has retired (read and let go),
// or ERR_BAD_HANDLE. It stays readable after the other end closed: a service that closes a
// client's channel before reading anything left it at 0.
int channel_peer_retired(int chan);

}  // namespace host
