#define LOG_TAG "iecs"

#include "app/vaultcore/iecs/srv.h"

#include <openssl/mem.h>
#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/log.h>

#include <cstring>

#include "app/vaultcore/iecs/iecs.h"

namespace {

// Seals or opens the checked request's data into out: a reply status, *out_len set on
// success.
uint32_t iecs_run(const iecs_request *hdr, const uint8_t *data, uint8_t *out, size_t *out_len) {
    const uint8_t *key1 = key_conv(hdr->keys.key1_type, hdr->keys.key1);
    const uint8_t *key2 = key_conv(hdr->keys.key2_type, hdr->keys.key2);
    int rc = 0;
    if (hdr->cmd == IECS_CMD_DECRYPT_VERIFY) {
        rc = iecs_decrypt_and_verify(key1, key2, 0, data, hdr->data_len, out, out_len,
                                     IECS_MAX_OUTPUT_SIZE);
        if (rc == 0) {
            VASSERT(*out_len <= IECS_MAX_OUTPUT_SIZE);
        }
    } else {
        rc = iecs_encrypt_and_sign(key1, key2, 0, data, hdr->data_len, out, out_len,
                                   IECS_MAX_OUTPUT_SIZE);
        if (rc == 0 && (uint64_t)*out_len > UINT32_MAX) {
            return IECS_STATUS_FAILED;
        }
    }
    return iecs_reply_status(rc);
}

uint32_t iecs_process(const uint8_t *req, size_t req_len, uint8_t *out, size_t *out_len) {
    iecs_request hdr;
    memcpy(&hdr, req, sizeof(hdr));  // the buffer is zero-filled past req_len
    uint32_t status = IECS_STATUS_BAD_REQUEST;
    if (hdr.cmd != IECS_CMD_DECRYPT_VERIFY && hdr.cmd != IECS_CMD_ENCRYPT_SIGN) {
        VLOG("Invalid IECS command: %d\n", (int)hdr.cmd);
    } else if (req_len >= sizeof(hdr) && req_len - sizeof(hdr) == hdr.data_len &&
               iecs_key_types_valid(&hdr.keys)) {
        // The header's length is checked first: the data length counts from its end.
        status = iecs_run(&hdr, req + sizeof(hdr), out, out_len);
    }
    OPENSSL_cleanse(&hdr, sizeof(hdr));
    return status;
}

void iecs_build_header(uint32_t cmd, size_t out_len, uint8_t header[16]) {
    iecs_reply_header hdr = {cmd | 1u, IECS_STATUS_OK, (uint32_t)out_len, 0};
    memcpy(header, &hdr, sizeof(hdr));
}

const iecs_oneshot_service iecs_service = {iecs_process, iecs_build_header};

int send_reply(handle_t chan, const uint8_t *header, size_t header_len, const uint8_t *out,
               size_t out_len) {
    iov_entry iov[2] = {{const_cast<uint8_t *>(header), header_len},
                        {const_cast<uint8_t *>(out), out_len}};
    msg_desc msg = {out_len > 0 ? 2u : 1u, iov, 0, nullptr};
    return send_msg(chan, &msg);
}

}  // namespace

int iecs_receive_request(handle_t chan, uint8_t *buf, size_t capacity, size_t *len) {
    pending_msg_info info = {};
    int rc = get_msg(chan, &info);
    if (rc != 0) {
        return rc;
    }
    if (info.len < IECS_MIN_MSG_SIZE || info.len > capacity) {
        rc = ERR_BAD_LEN;
    } else {
        iov_entry iov = {buf, info.len};
        msg_desc msg = {1, &iov, 0, nullptr};
        rc = read_msg(chan, info.msg_id, 0, &msg);
        if (rc >= 0 && (size_t)rc != info.len) {
            rc = ERR_BAD_LEN;
        }
        if (rc >= 0) {
            *len = info.len;
            rc = 0;
        }
    }
    // Also a refused message: one left queued would stall the channel.
    retire_msg(chan, info.msg_id);
    return rc;
}

int iecs_answer_request(handle_t chan, const iecs_oneshot_service *service, bool *receive_failed) {
    uint8_t req[IECS_MAX_MSG_SIZE];
    uint8_t out[IECS_MAX_OUTPUT_SIZE];
    memset(req, 0, sizeof(req));
    memset(out, 0, sizeof(out));
    size_t req_len = 0;
    int rc = iecs_receive_request(chan, req, sizeof(req), &req_len);
    *receive_failed = rc != 0;
    if (rc != 0) {
        OPENSSL_cleanse(req, sizeof(req));
        return rc;
    }

    uint32_t cmd = 0;
    memcpy(&cmd, req, sizeof(cmd));
    size_t out_len = 0;
    uint32_t status = service->process(req, req_len, out, &out_len);
    OPENSSL_cleanse(req, sizeof(req));

    uint8_t header[16];
    if (status == IECS_STATUS_OK) {
        service->build_header(cmd, out_len, header);
        rc = send_reply(chan, header, sizeof(header), out, out_len);
    } else {
        uint32_t words[2] = {cmd | 1u, status};
        memcpy(header, words, sizeof(words));
        rc = send_reply(chan, header, IECS_STATUS_REPLY_SIZE, nullptr, 0);
    }
    OPENSSL_cleanse(out, sizeof(out));
    return rc < 0 ? rc : 0;
}

bool iecs_key_types_valid(const iecs_keys *keys) {
    return keys->key1_type <= IECS_KEY_IN_REQUEST && keys->key2_type <= IECS_KEY_IN_REQUEST;
}

const uint8_t *key_conv(uint32_t key_type, const uint8_t *key_field) {
    switch (key_type) {
        case IECS_KEY_DEVICE:
            return nullptr;
        case IECS_KEY_IN_REQUEST:
            return key_field;
        default:
            VASSERT(!"Unsupported key type");
    }
}

uint32_t iecs_reply_status(int rc) {
    switch (rc) {
        case 0:
            return IECS_STATUS_OK;
        case ERR_BAD_ARGS:
            return IECS_STATUS_BAD_REQUEST;
        case ERR_NO_MEM:
            return IECS_STATUS_NO_MEMORY;
        case ERR_IO:
            return IECS_STATUS_KEY_SERVICE;
        case ERR_CHECKSUM_FAIL:
            return IECS_STATUS_AUTH_FAILED;
        default:
            return IECS_STATUS_FAILED;
    }
}

int iecs_serve_request(const port_def *port, handle_t chan, void *ctx) {
    bool receive_failed = false;
    int rc = iecs_answer_request(chan, &iecs_service, &receive_failed);
    if (rc < 0 && receive_failed) {
        VLOG("Failed (%d) to receive IECS request header\n", rc);
        return 1;
    }
    if (rc < 0) {
        VLOG("IPC failed: (%d)\n", rc);
        return 3;
    }
    return 0;
}
