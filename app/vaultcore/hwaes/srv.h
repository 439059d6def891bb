// The AES service: reads one request, maps the shared memory it names, resolves its seven
// data items into buffers, runs the operation in the crypto engine and replies. It keeps
// nothing between requests.
#pragma once

#include <velka/ipc.h>
#include <velka/types.h>
#include <velka/vipc.h>

#include <cstddef>
#include <cstdint>

#include "app/vaultcore/hwaes/hwaes_msg.h"

// Access bits of a mapped shared buffer and of a data item's requirement.
#define HWAES_ACCESS_READ 0x1u
#define HWAES_ACCESS_WRITE 0x2u

struct hwaes_shm {
    uint8_t *addr;
    uint64_t size;
    uint32_t access;
};

// One resolved item: its address and length, or a null address and length 0 when absent.
struct hwaes_item {
    uint8_t *addr;
    size_t len;
};

struct hwaes_op {
    hwaes_item key;
    hwaes_item iv;
    hwaes_item aad;
    hwaes_item text_in;
    hwaes_item tag_in;
    hwaes_item text_out;
    hwaes_item tag_out;
    uint32_t key_type;
    uint32_t padding;
    uint32_t mode;
    bool encrypt;
};

// on_message of the port: 0 keeps the channel, a negative status closes it.
int hwaes_serve_request(const port_def *port, handle_t chan, void *ctx);

// Everything after receiving: checks, maps the handles' memory, resolves, runs and builds
// the reply. req is the request buffer (4096 bytes, zero-filled, the first req_len bytes
// received), reply the reply buffer (4096 bytes, zero-filled). Returns 0 with *reply_len
// set, or a negative status when the channel must close without a reply; *reply_used is
// how much of the reply buffer it may have written (to be cleared after the reply). The buffers it
// mapped are left in shms (HWAES_MAX_SHM_HANDLES entries, *num_shms of them used), for the
// caller to unmap once the reply is sent; the caller also closes the handles.
int hwaes_process_request(const uint8_t *req, size_t req_len, const handle_t *handles,
                          uint32_t num_handles, uint8_t *reply, size_t *reply_len,
                          size_t *reply_used, hwaes_shm *shms, size_t *num_shms);

// The shared buffers that the request's outputs lie in and none of its inputs, bit i for
// handle i: the engine only writes them, so they are mapped with the write-first hint.
uint32_t hwaes_write_first_shms(const hwaes_aes_params *params);

// 0, ERR_BAD_ARGS or ERR_IO; *pos is the running position of items in the message.
int hwaes_resolve_data_desc(const hwaes_buffer_desc *desc, uint32_t required, const hwaes_shm *shms,
                            size_t num_shms, uint8_t *base, size_t limit, size_t *pos,
                            hwaes_item *out);

// The reply status of one resolved operation.
uint32_t hwaes_run_aes(const hwaes_op *op);

// Maps a key description (or plain key bytes) to the engine's key type and key size code:
// 0 or a reply status.
uint32_t hwaes_key_type_mapping(uint32_t desc_type, size_t key_len, uint32_t *out_key_type,
                                uint32_t *out_size_code);
