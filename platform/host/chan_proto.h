// What travels on a channel and on a port socket between two processes of the host
// platform. Both ends are written by us, but either may be hostile: every field is checked.
#pragma once

#include <atomic>
#include <cstdint>

#include <velka/types.h>

namespace host {

// Most handles one message carries.
constexpr uint32_t kMaxMsgHandles = 16;
// Limits of create_port: a Unix datagram queue holds at most ten messages.
constexpr uint32_t kMaxQueueLen = 8;
constexpr uint32_t kMaxMsgSize = 64 * 1024;

enum : uint32_t {
    kFrameData = 0x56444d31,  // a message
    kFrameWake = 0x56574b31,  // the peer retired a message while we waited for room
};

// Handle kinds that may travel in a message.
enum : uint8_t {
    kXferMemoryRead = 1,
    kXferMemoryWrite = 2,
};

// Leads every datagram on a channel, so that an empty message is not end of stream.
struct FrameHeader {
    uint32_t type;
    uint32_t num_handles;
    uint8_t handle_kinds[kMaxMsgHandles];
};
static_assert(sizeof(FrameHeader) == 24);

// A page both ends of a channel map: queue accounting without extra system calls.
// Index 0 is the connecting side, 1 the accepting side.
struct ChannelShared {
    std::atomic<uint32_t> retired[2];  // messages each side has retired
    std::atomic<uint32_t> waiting[2];  // each side waits for room in the other's queue
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// What the kernel passes on a port socket for each new connection, with the channel
// end and the shared page as descriptors.
struct AcceptRecord {
    uint32_t magic;
    uint32_t client_kind;
    app_uuid peer;
};
constexpr uint32_t kAcceptMagic = 0x56414331;

}  // namespace host
