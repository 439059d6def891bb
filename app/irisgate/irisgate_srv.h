// The camera-protection service on IRISGATE_PORT: one 20-byte request, one 4-byte status.
#pragma once

#include <velka/vipc.h>

#include "app/irisgate/irisgate.h"

// Checks a received request of len bytes (8 to 20; the rest of req zeroed) in order:
// magic, command, length, ip_id, seq_id, op. Returns 0 with *out_entry set, or the status of
// the first failed check.
int irisgate_check_request(const cam_prot_req *req, uint32_t len, ip_prot_entry **out_entry);

// Receives, checks and carries out one request and replies with its status; updates the
// entry's state when the handler succeeds. 0 after a reply, ERR_IO when the request can't be
// received or the reply can't be sent.
int irisgate_on_message(const port_def *port, handle_t chan, void *ctx);

// Maps every register block of reg_block_table: 0 or -1.
int irisgate_map_blocks(void);

extern const port_def irisgate_port;
extern const service_callbacks irisgate_callbacks;
