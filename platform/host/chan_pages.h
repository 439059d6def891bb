// The shared pages of this process's channels: a mapping per page the kernel handed out,
// kept for a while after its channels closed, since the kernel hands the same page to the
// next channel between the same two ends.
#pragma once

#include <cstdint>

#include "platform/host/chan_proto.h"
#include "platform/host/wire.h"

namespace host::ipc {

// The mapping of a channel's page (the kernel's page_id), mapped now or kept from an
// earlier channel; null when it can't be mapped. The descriptor is not kept.
ChannelShared *map_channel_page(const UniqueFd &fd, uint64_t page_id);
// This side's end of a channel is gone: marks it so in the page and lets the mapping go.
void release_channel_page(ChannelShared *page, int side);

}  // namespace host::ipc
