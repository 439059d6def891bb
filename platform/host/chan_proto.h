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
// Index 0 is the connecting side, 1 the accepting side. The kernel hands the same page to
// later channels between the same client and port once both ends have cleared `open`, and
// each process keeps its mapping of such a page, so that a channel costs no mmap.
struct ChannelShared {
    std::atomic<uint32_t> retired[2];  // messages each side has retired
    std::atomic<uint32_t> waiting[2];  // each side waits for room in the other's queue
    std::atomic<uint32_t> open[2];     // each side still holds its end
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// What the kernel passes on a port socket for each new connection, with the channel
// end and the shared page as descriptors.
struct AcceptRecord {
    uint32_t magic;
    uint32_t client_kind;
    app_uuid peer;
    uint64_t page_id;  // the kernel's number of the shared page, unique while it runs
};
constexpr uint32_t kAcceptMagic = 0x56414331;

// connect_port on the control socket: a fixed binary request and reply instead of JSON, as
// a channel is connected for every call of some services. The name follows the request.
struct ConnectRequest {
    uint32_t magic;
    uint32_t flags;  // CONNECT_AWAIT_PORT or 0
};
constexpr uint32_t kConnectMagic = 0x56434e31;
constexpr size_t kMaxPortName = 255;

// The kernel's answer to a ConnectRequest; on success the channel end and its shared page
// come with it as descriptors.
struct ConnectReply {
    uint32_t magic;
    int32_t status;
    uint32_t queue_len;
    uint32_t max_size;
    uint64_t page_id;
};
constexpr uint32_t kConnectReplyMagic = 0x56435231;

}  // namespace host
