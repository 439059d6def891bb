// Request protocol of the camera-protection service and the mapping of the register
// blocks at start-up.
#define LOG_TAG "irisgate"

#include "app/irisgate/irisgate_srv.h"

#include <cstring>

#include <velka/log.h>
#include <velka/mem.h>

static const port_access irisgate_access = {PORT_FROM_NORMAL_WORLD, 0, nullptr, nullptr};

const port_def irisgate_port = {IRISGATE_PORT, IRISGATE_MSG_MAX_SIZE, IRISGATE_QUEUE_LEN,
                                &irisgate_access, nullptr};

const service_callbacks irisgate_callbacks = {nullptr, irisgate_on_message, nullptr, nullptr,
                                              nullptr};

int irisgate_map_blocks(void) {
    for (uint32_t i = 0; i < REG_BLOCK_COUNT; i++) {
        reg_block *block = &reg_block_table[i];
        if (block->io_id == 0) {
            continue;
        }
        void *va = mmap(nullptr, block->size, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION,
                        (handle_t)block->io_id, 0);
        if (va == MMAP_FAILED || IS_ERR(va)) {
            VLOG("mb mmap failed\n");
            return ERR_GENERAL;
        }
        block->vaddr = (uintptr_t)va;
    }
    return 0;
}

static ip_prot_entry *find_entry(uint32_t ip_id) {
    for (uint32_t i = 0; i < IP_PROT_COUNT; i++) {
        if (ip_prot_table[i].id == ip_id) {
            return &ip_prot_table[i];
        }
    }
    return nullptr;
}

int irisgate_check_request(const cam_prot_req *req, uint32_t len, ip_prot_entry **out_entry) {
    *out_entry = nullptr;
    if (req->magic != CAM_PROT_MAGIC) {
        VLOG("bad request format (magic: %x)\n", req->magic);
        return ERR_BAD_ARGS;
    }
    if (req->command != CAM_PROT_CMD) {
        return ERR_CMD_UNKNOWN;
    }
    if (len != CAM_PROT_REQ_SIZE) {
        VLOG("bad request message size (%d)\n", (int)len);
        return ERR_BAD_ARGS;
    }
    ip_prot_entry *entry = find_entry(req->ip_id);
    if (entry == nullptr || req->seq_id > CAM_PROT_MAX_SEQ) {
        return ERR_BAD_ARGS;
    }
    if (req->op != CAM_PROT_OP_ENABLE && req->op != CAM_PROT_OP_DISABLE) {
        return ERR_BAD_ARGS;
    }
    *out_entry = entry;
    return 0;
}

static int run_request(const cam_prot_req *req, uint32_t len) {
    ip_prot_entry *entry = nullptr;
    int status = irisgate_check_request(req, len, &entry);
    if (status != 0) {
        return status;
    }
    status = entry->handler(entry, req->seq_id, req->op);
    if (status == 0) {
        uint32_t bit = 1u << req->seq_id;
        entry->state = req->op == CAM_PROT_OP_ENABLE ? (entry->state | bit) : (entry->state & ~bit);
    }
    return status;
}

int irisgate_on_message(const port_def *port, handle_t chan, void *ctx) {
    // The wire is little-endian, as is every target this program is built for.
    cam_prot_req req;
    memset(&req, 0, sizeof(req));
    int len = vipc_recv1(chan, CAM_PROT_REQ_MIN_SIZE, &req, sizeof(req));
    if (len < 0) {
        VLOG("vipc_recv1 failed (%d)\n", len);
        return ERR_IO;
    }
    int32_t status = run_request(&req, (uint32_t)len);
    int sent = vipc_send1(chan, &status, sizeof(status));
    if (sent != (int)sizeof(status)) {
        VLOG("vipc_send1 failed (%d)\n", sent);
        return ERR_IO;
    }
    return 0;
}
