// The cryptogram service on "com.corvale.velka.hwiecs": seals and opens one cryptogram per
// request, with keys from the request or the device key, and keeps nothing between
// requests. Also the request handling that the keybox service shares.
#pragma once

#include <velka/types.h>
#include <velka/vipc.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/iecs/iecs_msg.h"

// on_message of the port: 0 after a sent reply, 1 after a failed receive (no reply), 3
// after a failed send. None is negative: the channel stays open.
int iecs_serve_request(const port_def *port, handle_t chan, void *ctx);

// A service that answers each request on its own. process turns the received request
// (req_len bytes at the start of a zero-filled IECS_MAX_MSG_SIZE buffer) into a reply
// status and, for status 0, the output (at most IECS_MAX_OUTPUT_SIZE bytes); build_header
// writes the 16-byte header of a successful reply.
struct iecs_oneshot_service {
    uint32_t (*process)(const uint8_t *req, size_t req_len, uint8_t *out, size_t *out_len);
    void (*build_header)(uint32_t cmd, size_t out_len, uint8_t header[16]);
};

// Receives one request (8 to IECS_MAX_MSG_SIZE bytes), processes it and replies: the
// header and the output on status 0, else {cmd | 1, status}. Both buffers are wiped on
// every path (the request may carry private keys, the output a secret). 0 after a sent
// reply; otherwise the failed step's negative status, *receive_failed saying whether it
// was the receive (nothing sent) or the send.
int iecs_answer_request(handle_t chan, const iecs_oneshot_service *service, bool *receive_failed);

// Receives the pending message (8 to capacity bytes) into buf: 0 with *len set, or a
// negative status. Every message that get_msg found is retired, a refused one too.
int iecs_receive_request(handle_t chan, uint8_t *buf, size_t capacity, size_t *len);

// Whether both key types are known.
bool iecs_key_types_valid(const iecs_keys *keys);

// The key that a key field of the request stands for: null (the device key or the
// device's own public key) for IECS_KEY_DEVICE, the field for IECS_KEY_IN_REQUEST. Other
// types are refused before this step.
const uint8_t *key_conv(uint32_t key_type, const uint8_t *key_field);

// The reply status of an operation's result.
uint32_t iecs_reply_status(int rc);
