// Message steps that the buffer services (hwaes, hwrsa) share: bounding an item that lies in
// a message, and sending a reply. Each logs its failure with the calling service's tag.
#pragma once

#include <velka/types.h>

#include <cstddef>
#include <cstdint>

// Checks that the item [offset, offset + len) ends within limit: 0 with *end set, or
// ERR_BAD_ARGS after a line.
int service_msg_item_end(const char *tag, uint64_t offset, uint64_t len, size_t limit,
                         uint64_t *end);

// Sends reply_len bytes of reply on chan: 0, or after a line the send's negative status or
// ERR_BAD_LEN for a short send (the channel must then close).
int service_msg_send_reply(const char *tag, handle_t chan, const uint8_t *reply, size_t reply_len);
