#define LOG_TAG "hwaes_srv"

#include "app/vaultcore/hwaes/srv.h"

#include <velka/assert.h>
#include <velka/log.h>
#include <velka/mem.h>

#include <cstring>

#include "app/vaultcore/service_msg.h"

namespace {

#define HWAES_BUF_ALIGN 4096u
#define HWAES_OUTPUTS_START sizeof(hwaes_reply_header)

// The request and reply buffers, program-wide (one request at a time on the one thread),
// so that a request costs no allocation. Both hold zeros between requests: each request
// clears what it used, so that a request shorter than its headers reads zeros past its end
// and a reply carries zeros in any gap between its outputs.
alignas(HWAES_BUF_ALIGN) uint8_t g_req[HWAES_MAX_MSG_SIZE];
alignas(HWAES_BUF_ALIGN) uint8_t g_reply[HWAES_MAX_MSG_SIZE];

struct hwaes_received {
    size_t len;
    uint32_t num_handles;
    handle_t handles[HWAES_MAX_SHM_HANDLES];
};

// Which descriptor of the parameters is which item, and the line its failure logs.
struct item_spec {
    size_t desc_offset;
    size_t op_offset;
    const char *fail_line;
};

#define ITEM(field, text) \
    { offsetof(hwaes_aes_params, field), offsetof(hwaes_op, field), "%s: %d: " text "\n" }

const item_spec input_items[] = {
    ITEM(key, "failed to set key"),       ITEM(iv, "failed to set iv"),
    ITEM(aad, "failed to set aad"),       ITEM(text_in, "failed to set text_in"),
    ITEM(tag_in, "failed to set tag_in"),
};

const item_spec output_items[] = {
    ITEM(text_out, "failed to set text_out"),
    ITEM(tag_out, "failed to set tag_out"),
};

#undef ITEM

void close_handles(const handle_t *handles, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        close_handle(handles[i]);
    }
}

// Receives the pending message into req: 0, or the negative status that closes the channel.
int hwaes_read_req(handle_t chan, uint8_t *req, hwaes_received *rx) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc != 0) {
        VLOG("failed (%d) to get_msg()\n", rc);
        return rc;
    }
    if (info.len < sizeof(hwaes_request_header) || info.len > HWAES_MAX_MSG_SIZE) {
        VLOG("unexpected msg size: buffer too small or too big\n");
        rc = ERR_BAD_LEN;
    } else if (info.num_handles > HWAES_MAX_SHM_HANDLES) {
        VLOG("too many shared memory handles\n");
        rc = ERR_BAD_LEN;
    } else {
        iov_entry iov = {req, info.len};
        msg_desc msg = {1, &iov, info.num_handles, rx->handles};
        rc = read_msg(chan, info.msg_id, 0, &msg);
        if (rc < 0) {
            VLOG("failed (%d) to read_msg()\n", rc);
        } else {
            VASSERT(rc == (int)info.len);
            rx->len = info.len;
            rx->num_handles = info.num_handles;
            rc = 0;
        }
    }
    retire_msg(chan, info.msg_id);
    return rc;
}

void put_reply_header(uint8_t *reply, uint32_t cmd, uint32_t status) {
    hwaes_reply_header hdr = {cmd | 1u, status};
    memcpy(reply, &hdr, sizeof(hdr));
}

// Bit i for each shared buffer i that one of the items lies in.
uint32_t shms_of_items(const hwaes_aes_params *params, const item_spec *items, size_t count) {
    uint32_t bits = 0;
    for (size_t i = 0; i < count; i++) {
        hwaes_buffer_desc d;
        memcpy(&d, (const uint8_t *)params + items[i].desc_offset, sizeof(d));
        if (d.len != 0 && d.shm_index < HWAES_MAX_SHM_HANDLES) {
            bits |= 1u << d.shm_index;
        }
    }
    return bits;
}

// Maps the client's buffers in handle order: 0 or a reply status. A buffer of write_first
// (bit i for handle i) is mapped with the hint that it is written before it is read.
// Buffers mapped before a failure stay recorded, so that the caller unmaps them.
uint32_t hwaes_map_shm(const uint8_t *req, const handle_t *handles, uint32_t num_handles,
                       uint32_t write_first, hwaes_shm *shms, size_t *num_shms) {
    size_t page = velka_page_size();
    for (uint32_t i = 0; i < num_handles; i++) {
        hwaes_shared_mem_desc d;
        memcpy(&d, req + HWAES_INPUTS_START(i), sizeof(d));
        if (d.reserved != 0) {
            VLOG("bad shared memory descriptor, reserved not 0, (%d)\n", (int)d.reserved);
            return HWAES_STATUS_ACCESS;
        }
        if (d.write > 1) {
            VLOG("the write flag (%u) of shared memory is invalid.\n", d.write);
            return HWAES_STATUS_ACCESS;
        }
        // mmap takes a 32-bit size: a larger size would map less than is recorded.
        if (d.size == 0 || d.size % page != 0 || d.size > UINT32_MAX) {
            VLOG("size (%zu) of shared memory is invalid.\n", (size_t)d.size);
            return HWAES_STATUS_BAD_ARGS;
        }
        uint32_t access = HWAES_ACCESS_READ | (d.write ? HWAES_ACCESS_WRITE : 0);
        uint32_t prot = MMAP_READ | (d.write ? MMAP_WRITE : 0);
        if (d.write && (write_first & (1u << i))) {
            prot |= MMAP_HINT_WRITE_FIRST;
        }
        void *addr = mmap(nullptr, (uint32_t)d.size, prot, handles[i], 0);
        if (addr == MMAP_FAILED || addr == nullptr) {
            VLOG("failed to mmap() shared memory for handle (%zu).\n", (size_t)i);
            return HWAES_STATUS_MAP_FAILED;
        }
        shms[*num_shms] = {(uint8_t *)addr, d.size, access};
        (*num_shms)++;
    }
    return HWAES_STATUS_OK;
}

// Resolves a table of items against one base: 0 or a reply status.
uint32_t resolve_items(const hwaes_aes_params *params, const item_spec *items, size_t count,
                       uint32_t required, const hwaes_shm *shms, size_t num_shms, uint8_t *base,
                       size_t limit, size_t *pos, hwaes_op *op) {
    for (size_t i = 0; i < count; i++) {
        hwaes_buffer_desc d;
        memcpy(&d, (const uint8_t *)params + items[i].desc_offset, sizeof(d));
        auto *item = (hwaes_item *)((uint8_t *)op + items[i].op_offset);
        int rc = hwaes_resolve_data_desc(&d, required, shms, num_shms, base, limit, pos, item);
        if (rc != 0) {
            velka_log(items[i].fail_line, LOG_TAG, __LINE__);
            return rc == ERR_BAD_ARGS ? HWAES_STATUS_BAD_ARGS : HWAES_STATUS_ACCESS;
        }
    }
    return HWAES_STATUS_OK;
}

void unmap_shms(const hwaes_shm *shms, size_t num_shms) {
    for (size_t i = 0; i < num_shms; i++) {
        int rc = munmap(shms[i].addr, (uint32_t)shms[i].size);
        if (rc != 0) {
            VLOG("munmap(shms[%zu]) failed: %d\n", i, rc);
        }
    }
}

}  // namespace

uint32_t hwaes_write_first_shms(const hwaes_aes_params *params) {
    return shms_of_items(params, output_items, 2) & ~shms_of_items(params, input_items, 5);
}

int hwaes_resolve_data_desc(const hwaes_buffer_desc *desc, uint32_t required, const hwaes_shm *shms,
                            size_t num_shms, uint8_t *base, size_t limit, size_t *pos,
                            hwaes_item *out) {
    *out = {nullptr, 0};
    if (desc->reserved != 0) {
        VLOG("bad data descriptor, reserved not 0, (%d)\n", (int)desc->reserved);
        return ERR_IO;
    }
    if (desc->len == 0) {
        return 0;
    }
    uint64_t end = 0;
    if (desc->shm_index == HWAES_IN_MESSAGE) {
        if (desc->offset < *pos) {
            VLOG("invalid descriptor offset (%zu < %zu)\n", (size_t)desc->offset, *pos);
            return ERR_BAD_ARGS;
        }
        if (service_msg_item_end(LOG_TAG, desc->offset, desc->len, limit, &end) != 0) {
            return ERR_BAD_ARGS;
        }
        *out = {base + desc->offset, (size_t)desc->len};
        *pos = (size_t)end;
        return 0;
    }
    if (desc->shm_index >= num_shms) {
        VLOG("invalid shared memory index\n");
        return ERR_IO;
    }
    const hwaes_shm *shm = &shms[desc->shm_index];
    if ((shm->access & required) != required) {
        VLOG("invalid shared memory protect flag\n");
        return ERR_IO;
    }
    if (__builtin_add_overflow(desc->offset, desc->len, &end)) {
        VLOG("the calculation of end_offset overflows \n");
        return ERR_BAD_ARGS;
    }
    if (end > shm->size) {
        VLOG("data exceeds shared memory boundaries\n");
        return ERR_BAD_ARGS;
    }
    *out = {shm->addr + desc->offset, (size_t)desc->len};
    return 0;
}

int hwaes_process_request(const uint8_t *req, size_t req_len, const handle_t *handles,
                          uint32_t num_handles, uint8_t *reply, size_t *reply_len,
                          size_t *reply_used, hwaes_shm *shms, size_t *num_shms) {
    hwaes_request_header hdr;
    memcpy(&hdr, req, sizeof(hdr));
    if (hdr.reserved != 0) {
        VLOG("bad general header, reserved not 0, (%d)\n", (int)hdr.reserved);
        return ERR_INVALID;
    }
    *reply_len = sizeof(hwaes_reply_header);
    *reply_used = sizeof(hwaes_reply_header);
    if (hdr.cmd != HWAES_CMD_AES) {
        VLOG("unsupported request: %d\n", (int)hdr.cmd);
        put_reply_header(reply, hdr.cmd, HWAES_STATUS_UNSUPPORTED);
        return 0;
    }
    // A request shorter than its headers reads the missing bytes as zeros: the request
    // buffer is zero-filled and 4096 bytes long.
    hwaes_aes_params params;
    memcpy(&params, req + sizeof(hdr), sizeof(params));
    if (params.reserved != 0) {
        VLOG("bad cmd header, reserved not 0, (%d)\n", (int)params.reserved);
        return ERR_INVALID;
    }
    if (params.num_handles != num_handles) {
        VLOG("header specified num_handles(%zu) is not equal to the num_handles(%zu)\n",
             (size_t)params.num_handles, (size_t)num_handles);
        return ERR_INVALID;
    }

    uint32_t status =
        hwaes_map_shm(req, handles, num_handles, hwaes_write_first_shms(&params), shms, num_shms);
    if (status != HWAES_STATUS_OK) {
        VLOG("failed to hwaes_map_shm()\n");
    }

    hwaes_op op = {};
    size_t in_pos = HWAES_INPUTS_START(num_handles);
    size_t out_pos = HWAES_OUTPUTS_START;
    if (status == HWAES_STATUS_OK) {
        status = resolve_items(&params, input_items, 5, HWAES_ACCESS_READ, shms, *num_shms,
                               (uint8_t *)req, req_len, &in_pos, &op);
    }
    if (status == HWAES_STATUS_OK) {
        status = resolve_items(&params, output_items, 2, HWAES_ACCESS_READ | HWAES_ACCESS_WRITE,
                               shms, *num_shms, reply, HWAES_MAX_MSG_SIZE, &out_pos, &op);
    }
    *reply_used = out_pos;  // what the engine may write in the reply, even when it fails
    if (status == HWAES_STATUS_OK) {
        op.key_type = params.key_type;
        op.padding = params.padding;
        op.mode = params.mode;
        op.encrypt = params.encrypt != 0;
        status = hwaes_run_aes(&op);
    }

    put_reply_header(reply, HWAES_CMD_AES, status);
    *reply_len = status == HWAES_STATUS_OK ? out_pos : sizeof(hwaes_reply_header);
    return 0;
}

int hwaes_serve_request(const port_def *port, handle_t chan, void *ctx) {
    uint8_t *req = g_req;
    uint8_t *reply = g_reply;
    hwaes_received rx = {};
    int rc = hwaes_read_req(chan, req, &rx);
    size_t reply_used = 0;
    if (rc != 0) {
        VLOG("failed (%d) to hwaes_read_req()\n", rc);
    } else {
        size_t reply_len = 0;
        hwaes_shm shms[HWAES_MAX_SHM_HANDLES] = {};
        size_t num_shms = 0;
        rc = hwaes_process_request(req, rx.len, rx.handles, rx.num_handles, reply, &reply_len,
                                   &reply_used, shms, &num_shms);
        if (rc == 0) {
            rc = service_msg_send_reply(LOG_TAG, chan, reply, reply_len);
        }
        // After the reply, so that the client doesn't wait for the unmapping.
        unmap_shms(shms, num_shms);
        close_handles(rx.handles, rx.num_handles);
    }
    // The request may carry a key and the reply plaintext; zeros again for the next request.
    memset(req, 0, rx.len);
    memset(reply, 0, reply_used);
    return rc;
}
