// The RSA service: reads one request, resolves its three data descriptors within the
// request and reply messages, runs OAEP encryption or PKCS #1 v1.5 verification in the
// crypto engine and replies. It keeps nothing between requests.
#pragma once

#include <velka/types.h>
#include <velka/vipc.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwrsa/hwrsa_msg.h"

// One resolved item: its address and length, or a null address and length 0 when absent.
struct hwrsa_item {
    const uint8_t *addr;
    size_t len;
};

struct hwrsa_out_item {
    uint8_t *addr;
    size_t len;
};

// on_message of the port: 0 keeps the channel, a negative status closes it.
int hwrsa_serve_request(const port_def *port, handle_t chan, void *ctx);

// Everything after receiving: req holds req_len received bytes in a zero-filled buffer of
// HWRSA_MAX_MSG_SIZE, reply is a zero-filled buffer of HWRSA_MAX_MSG_SIZE. Returns 0 with
// *reply_len set, or a negative status when the channel must close without a reply.
int hwrsa_process_request(const uint8_t *req, size_t req_len, uint8_t *reply, size_t *reply_len);

// The operations (hwrsa.cc): 0 or a negative status, logged.
int hwrsa_encrypt(const hwrsa_item *pt_in, const hwrsa_item *n_in, uint32_t e_in,
                  const hwrsa_out_item *ct_out);
int hwrsa_verify(const hwrsa_item *n_in, uint32_t e_in, const hwrsa_item *hash_in,
                 const hwrsa_item *sign_in);
