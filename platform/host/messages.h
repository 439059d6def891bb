// What the waits and the handle table need of a channel's messages: the events its queue
// shows, the read of the next datagram, the teardown. Part of the host library; not for
// outside use.
#pragma once

#include <cstdint>
#include <mutex>

#include <velka/ipc.h>

#include "platform/host/handle_table.h"

namespace host::ipc {

inline bool has_unread(const ChannelState &c) {
    for (const Slot *s : c.queue) {
        if (!s->gotten) {
            return true;
        }
    }
    return false;
}

inline uint32_t channel_events(const ChannelState &c) {
    uint32_t ev = EVT_NONE;
    if (has_unread(c)) {
        ev |= EVT_MSG;
    } else if (c.hup) {
        // Messages queued before the hang-up are reported first.
        ev |= EVT_HANGUP;
    }
    if (c.unblocked) {
        ev |= EVT_SEND_UNBLOCKED;
    }
    return ev;
}

// Reads one datagram of the channel, if one is there. False when nothing changed. With a
// lock, waits for the datagram with the lock released (a wait without a time limit on one
// channel: one system call instead of poll and a read).
bool pump(handle_t h, Entry &e, std::unique_lock<std::mutex> *blocking = nullptr);

// Closes the descriptors of the messages still queued and unmaps the shared page.
void destroy_channel(Entry &e);

}  // namespace host::ipc
