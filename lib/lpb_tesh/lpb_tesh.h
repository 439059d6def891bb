// Client of the security anchor core's provisioning service ("com.corvale.velka.lpb.tesh"):
// one persistent channel for the program, one request and one reply per exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

#include "lib/lpb_tesh/lpb_tesh_msg.h"

// Sends part1..part3 (trailing parts may be null) as one message and reads the reply:
// the header into a buffer of its own, the payload into payload. On a good read sets
// *payload_len and returns the header's status; on a transport failure returns the
// negative status, leaves *payload_len untouched and drops the channel.
int lpb_tesh_call(const void *part1, size_t len1, const void *part2, size_t len2, const void *part3,
                  size_t len3, void *payload, size_t payload_capacity, size_t *payload_len);

// The committed (true) or running (false) rollback version, or a negative status. A
// reply with any non-zero status is a failure.
int lpb_tesh_get_version(bool committed);
