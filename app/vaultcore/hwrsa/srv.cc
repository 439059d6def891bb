#define LOG_TAG "hwrsa_srv"

#include "app/vaultcore/hwrsa/srv.h"

#include <velka/assert.h>
#include <velka/log.h>

#include <openssl/mem.h>

#include <cstring>

#include "app/vaultcore/service_msg.h"

namespace {

// The shortest request: its cmd and reserved words. The rest of a shorter header reads as
// zeros.
#define HWRSA_MIN_MSG_SIZE 8u

// What each descriptor of a command is, and the line its failure logs.
struct item_role {
    bool output;
    const char *fail_line;
};

#define ROLE(output, name) \
    { output, "%s: %d: failed to set " name "\n" }

const item_role encrypt_roles[HWRSA_DESC_COUNT] = {
    ROLE(false, "pt_in"),
    ROLE(false, "n_in"),
    ROLE(true, "ct_out"),
};

const item_role verify_roles[HWRSA_DESC_COUNT] = {
    ROLE(false, "n_in"),
    ROLE(false, "hash_in"),
    ROLE(false, "sign_in"),
};

#undef ROLE

// Receives the pending message into req: its length, or the negative status that closes
// the channel.
int hwrsa_read_req(handle_t chan, uint8_t *req) {
    pending_msg_info msg_inf = {};
    int rc = get_msg(chan, &msg_inf);
    if (rc != 0) {
        VLOG("failed (%d) to get_msg()\n", rc);
        return rc;
    }
    if (msg_inf.len < HWRSA_MIN_MSG_SIZE || msg_inf.len > HWRSA_MAX_MSG_SIZE) {
        VLOG("unexpected msg size: buffer too small or too big\n");
        rc = ERR_BAD_LEN;
    } else {
        iov_entry iov = {req, msg_inf.len};
        msg_desc msg = {1, &iov, 0, nullptr};
        rc = read_msg(chan, msg_inf.msg_id, 0, &msg);
        if (rc < 0) {
            VLOG("failed (%d) to read_msg()\n", rc);
        } else {
            VASSERT(rc == (int)msg_inf.len);
        }
    }
    retire_msg(chan, msg_inf.msg_id);
    return rc;
}

void put_reply_header(uint8_t *reply, uint32_t cmd, int32_t status) {
    hwrsa_reply_header hdr = {cmd | 1u, status};
    memcpy(reply, &hdr, sizeof(hdr));
}

// An item must start at `expected` and end within `limit`: 0 or ERR_BAD_ARGS. *end gets
// its end; an absent item (len 0) succeeds with *end unchanged.
int resolve_desc(const hwrsa_data_desc *desc, uint64_t expected, size_t limit, uint64_t *end) {
    if (desc->len == 0) {
        return 0;
    }
    if (desc->offset != expected) {
        VLOG("offset is not equal to the one specified by data_desc\n");
        return ERR_BAD_ARGS;
    }
    return service_msg_item_end(LOG_TAG, desc->offset, desc->len, limit, end);
}

// Resolves the three descriptors: inputs in the request one after the other from the end
// of the header, the output in the reply right after its header. 0 or ERR_BAD_ARGS.
int resolve_items(const hwrsa_request *hdr, const item_role *roles, const uint8_t *req,
                  size_t req_len, uint8_t *reply, hwrsa_out_item *items) {
    uint64_t pos = HWRSA_INPUTS_START;
    for (uint32_t i = 0; i < HWRSA_DESC_COUNT; i++) {
        const hwrsa_data_desc *d = &hdr->desc[i];
        uint64_t end = 0;
        int rc = roles[i].output ? resolve_desc(d, HWRSA_CT_OUT_OFFSET, HWRSA_MAX_MSG_SIZE, &end)
                                 : resolve_desc(d, pos, req_len, &end);
        if (rc != 0) {
            velka_log(roles[i].fail_line, LOG_TAG, __LINE__);
            return rc;
        }
        items[i] = {nullptr, 0};
        if (d->len == 0) {
            continue;
        }
        uint8_t *base = roles[i].output ? reply : (uint8_t *)req;
        items[i] = {base + d->offset, (size_t)d->len};
        if (!roles[i].output) {
            pos = end;
        }
    }
    return 0;
}

}  // namespace

int hwrsa_process_request(const uint8_t *req, size_t req_len, uint8_t *reply, size_t *reply_len) {
    // A request shorter than its header reads the missing bytes as zeros: the request
    // buffer is zero-filled and HWRSA_MAX_MSG_SIZE long.
    hwrsa_request hdr;
    memcpy(&hdr, req, sizeof(hdr));
    if (hdr.reserved != 0) {
        VLOG("bad general header, reserved not 0, (%d)\n", (int)hdr.reserved);
        return ERR_INVALID;
    }
    *reply_len = sizeof(hwrsa_reply_header);
    if (hdr.cmd != HWRSA_CMD_ENCRYPT && hdr.cmd != HWRSA_CMD_VERIFY) {
        VLOG("unsupported request: %d\n", (int)hdr.cmd);
        put_reply_header(reply, hdr.cmd, ERR_NOT_IMPLEMENTED);
        return 0;
    }
    bool encrypt = hdr.cmd == HWRSA_CMD_ENCRYPT;
    hwrsa_out_item items[HWRSA_DESC_COUNT] = {};
    int rc =
        resolve_items(&hdr, encrypt ? encrypt_roles : verify_roles, req, req_len, reply, items);
    if (rc == 0) {
        hwrsa_item in[HWRSA_DESC_COUNT];
        for (uint32_t i = 0; i < HWRSA_DESC_COUNT; i++) {
            in[i] = {items[i].addr, items[i].len};
        }
        rc = encrypt ? hwrsa_encrypt(&in[0], &in[1], hdr.e_in, &items[2])
                     : hwrsa_verify(&in[0], hdr.e_in, &in[1], &in[2]);
        if (encrypt && rc == 0) {
            *reply_len += items[2].len;
        }
    }
    put_reply_header(reply, hdr.cmd, rc);
    return 0;
}

int hwrsa_serve_request(const port_def *port, handle_t chan, void *ctx) {
    uint8_t req[HWRSA_MAX_MSG_SIZE];
    uint8_t reply[HWRSA_MAX_MSG_SIZE];
    memset(req, 0, sizeof(req));
    memset(reply, 0, sizeof(reply));
    int rc = hwrsa_read_req(chan, req);
    if (rc < 0) {
        VLOG("failed (%d) to hwrsa_read_req()\n", rc);
        return rc;
    }
    size_t req_len = (size_t)rc;
    size_t reply_len = 0;
    rc = hwrsa_process_request(req, req_len, reply, &reply_len);
    if (rc == 0) {
        rc = service_msg_send_reply(LOG_TAG, chan, reply, reply_len);
    }
    // The request may carry a plaintext to be kept secret; only what was received is there.
    OPENSSL_cleanse(req, req_len);
    return rc;
}
