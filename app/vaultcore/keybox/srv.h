// The keybox service on "com.corvale.velka.hwkeybox": opens one keybox per request, a
// device keybox with the device key and the built-in signer key, or one with the keys of
// the request, and keeps nothing between requests.
#pragma once

#include <velka/types.h>
#include <velka/vipc.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/keybox/keybox_msg.h"

// on_message of the port: 0 after a sent reply, 4 after a failed receive (no reply) or
// send. Never negative: the channel stays open.
int keybox_serve_request(const port_def *port, handle_t chan, void *ctx);

// Opens keybox (keybox_len bytes) for the recipient (recipient_priv; null: the device key)
// from the signer (signer_pub; null: the device's own public key) into out: a reply
// status, *plaintext_len set on success.
uint32_t keybox_decrypt(const uint8_t *recipient_priv, const uint8_t *signer_pub,
                        const uint8_t *keybox, size_t keybox_len, uint8_t *out, size_t out_capacity,
                        uint64_t *plaintext_len);
