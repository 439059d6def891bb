// Protection register programming and the LDFW switch. Every register write is read back;
// a handler stops at its first failure, leaving the writes before it in place.
#define LOG_TAG "irisgate"

#include "app/irisgate/plat/qv/plat.h"

#include <velka/assert.h>
#include <velka/ipc.h>
#include <velka/log.h>
#include <velka/mmio.h>
#include <velka/smc.h>

// Per-seq register group layout, from a group's base offset.
#define TZINFO_OFFSET(seq_id) (4u * (seq_id))
#define ENABLE_OFFSET 0x20u
#define WINDOW_ENABLE_OFFSET 0x24u
#define WINDOW_START_OFFSET 0x28u
#define WINDOW_END_OFFSET 0x2cu

// The CSI block: its protection word per seq_id and ten DMA channels.
#define CSI_BLOCK_IDX 0u
#define CSIS_PROT_OFFSET 0x80u
#define CSIS_CHANNELS 10u
#define CSIS_CHANNEL_OFFSET(k) ((k)*0x1000u)

struct csis_window_offsets {
    uint32_t start;
    uint32_t end;
};

// Window start and end of CSI channels 1 to 10, in channel order.
static const csis_window_offsets csis_windows[CSIS_CHANNELS] = {
    {0x1538, 0x153c}, {0x2538, 0x253c}, {0x3538, 0x353c}, {0x4538, 0x453c}, {0x5538, 0x553c},
    {0x6538, 0x653c}, {0x7538, 0x753c}, {0x8538, 0x853c}, {0x9538, 0x953c}, {0xa538, 0xa53c},
};

#define CSIS_WINDOW_ENABLE_OFFSET(k) (CSIS_CHANNEL_OFFSET(k) + 0x534u)

static bool is_enable(uint32_t op) {
    return op == CAM_PROT_OP_ENABLE;
}

static uintptr_t reg_addr(uint32_t block_idx, uint32_t offset) {
    return (uintptr_t)reg_block_table[block_idx].vaddr + offset;
}

int reg_write_verify(uint32_t block_idx, uint32_t value, uint32_t offset) {
    if (block_idx >= REG_BLOCK_COUNT) {
        return ERR_BAD_ARGS;
    }
    uintptr_t addr = reg_addr(block_idx, offset);
    mmio_write32(addr, value);
    uint32_t read_back = mmio_read32(addr);
    if (read_back != value) {
        VLOG("ERROR: read back checking failed %x: %x vs %x\n", offset, value, read_back);
        return ERR_INVALID;
    }
    return 0;
}

int _config_csis_windows(uint32_t value) {
    for (uint32_t k = 1; k <= CSIS_CHANNELS; k++) {
        int rc = reg_write_verify(CSI_BLOCK_IDX, value, CSIS_WINDOW_ENABLE_OFFSET(k));
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

static int csis_write_windows(uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < CSIS_CHANNELS; i++) {
        int rc = reg_write_verify(CSI_BLOCK_IDX, start, csis_windows[i].start);
        if (rc != 0) {
            return rc;
        }
        rc = reg_write_verify(CSI_BLOCK_IDX, end, csis_windows[i].end);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Protection words first; on enable the windows are programmed before they are enabled,
// on disable they are disabled before they are cleared.
int _config_csis(ip_prot_entry *entry, uint32_t seq_id, uint32_t op) {
    uint32_t prot = is_enable(op) ? 0 : 1;
    int rc = reg_write_verify(CSI_BLOCK_IDX, prot, CSIS_PROT_OFFSET);
    if (rc == 0) {
        rc = reg_write_verify(CSI_BLOCK_IDX, prot, CSIS_PROT_OFFSET + 4 * seq_id);
    }
    if (rc == 0 && is_enable(op)) {
        rc = csis_write_windows(PROT_WINDOW_START, PROT_WINDOW_END);
        if (rc == 0) {
            rc = _config_csis_windows(1);
        }
    } else if (rc == 0) {
        rc = _config_csis_windows(0);
        if (rc == 0) {
            rc = csis_write_windows(0, 0);
        }
    }
    if (rc != 0) {
        return rc;
    }
    return ldfw_switch_protection(entry, seq_id, op);
}

static int write_group_window(uint32_t block_idx, uint32_t base, uint32_t start, uint32_t end,
                              uint32_t enable) {
    int rc = reg_write_verify(block_idx, start, base + WINDOW_START_OFFSET);
    if (rc == 0) {
        rc = reg_write_verify(block_idx, end, base + WINDOW_END_OFFSET);
    }
    if (rc == 0) {
        rc = reg_write_verify(block_idx, enable, base + WINDOW_ENABLE_OFFSET);
    }
    return rc;
}

// A group's window changes only on a transition: enable finding it off programs and enables
// it, disable finding it on clears it. Any other reading (an enable that finds it already
// on, a disable that finds it off, a value other than 0 and 1) leaves it as it is.
static int update_group_window(uint32_t block_idx, uint32_t base, uint32_t op) {
    uint32_t window_enable = mmio_read32(reg_addr(block_idx, base + WINDOW_ENABLE_OFFSET));
    if (is_enable(op) && window_enable == 0) {
        return write_group_window(block_idx, base, PROT_WINDOW_START, PROT_WINDOW_END, 1);
    }
    if (!is_enable(op) && window_enable == 1) {
        return write_group_window(block_idx, base, 0, 0, 0);
    }
    return 0;
}

static int config_single_enable(const ip_prot_entry *entry, uint32_t op) {
    uint32_t value = is_enable(op) ? 1 : 0;
    for (uint32_t i = 0; i < entry->nregs; i++) {
        int rc = reg_write_verify(entry->block_idx, value, entry->offs[i] + ENABLE_OFFSET);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int _config_tzinfo(ip_prot_entry *entry, uint32_t seq_id, uint32_t op) {
    if (entry->single_enable) {
        return config_single_enable(entry, op);
    }
    VASSERT(seq_id < 8);
    uint32_t tzinfo = is_enable(op) ? 0 : entry->disable_val;
    for (uint32_t i = 0; i < entry->nregs; i++) {
        int rc = reg_write_verify(entry->block_idx, tzinfo, entry->offs[i] + TZINFO_OFFSET(seq_id));
        if (rc != 0) {
            return rc;
        }
    }
    for (uint32_t i = 0; i < entry->nregs; i++) {
        int rc = update_group_window(entry->block_idx, entry->offs[i], op);
        if (rc != 0) {
            return rc;
        }
    }
    if (entry->ldfw_prot_id == 0) {
        return 0;
    }
    return ldfw_switch_protection(entry, seq_id, op);
}

int _config_ldfw_only(ip_prot_entry *entry, uint32_t seq_id, uint32_t op) {
    return ldfw_switch_protection(entry, seq_id, op);
}

// LDFW acts only on a change of state, so a request for the state the slot already shows
// is sent as the opposite switch followed by the requested one.
int ldfw_switch_protection(ip_prot_entry *entry, uint32_t seq_id, uint32_t op) {
    bool protected_now = (entry->state >> seq_id) & 1u;
    if (protected_now == is_enable(op)) {
        uint32_t opposite = is_enable(op) ? CAM_PROT_OP_DISABLE : CAM_PROT_OP_ENABLE;
        int rc = ldfw_set_protection(entry->ldfw_prot_id, opposite);
        if (rc != 0) {
            return rc;
        }
    }
    return ldfw_set_protection(entry->ldfw_prot_id, op);
}

static int send_ldfw_request(handle_t chan, uint32_t ldfw_prot_id, uint32_t op) {
    smc_msg req = {{LDFW_PROT_SMC_ID, 0, ldfw_prot_id, is_enable(op) ? 1u : 0u}};
    iov_entry iov = {&req, sizeof(req)};
    msg_desc msg = {1, &iov, 0, nullptr};
    int sent = send_msg(chan, &msg);
    if (sent == (int)sizeof(req)) {
        return 0;
    }
    int rc = sent < 0 ? sent : ERR_BAD_LEN;
    VLOG("fail to send request to LDFW(%d)\n", rc);
    return rc;
}

static int call_ldfw(handle_t chan, uint32_t ldfw_prot_id, uint32_t op) {
    int rc = send_ldfw_request(chan, ldfw_prot_id, op);
    if (rc != 0) {
        return rc;
    }
    smc_msg reply = {};
    rc = smc_read_response(chan, &reply);
    if (rc != (int)sizeof(reply)) {
        VLOG("fail to get response from LDFW(%d)\n", rc);
        return rc;
    }
    int result = (int)(uint32_t)reply.params[0];
    if (result != 0) {
        VLOG("fail to %s protection %x\n", is_enable(op) ? "enable" : "disable", result);
    }
    return result;
}

int ldfw_set_protection(uint32_t ldfw_prot_id, uint32_t op) {
    if (op != CAM_PROT_OP_ENABLE && op != CAM_PROT_OP_DISABLE) {
        return ERR_BAD_ARGS;
    }
    handle_t chan = connect_port(SMC_PORT, CONNECT_AWAIT_PORT);
    if (chan < 0) {
        VLOG("failed (%d) to connect to SMC service\n", chan);
        return chan;
    }
    int rc = call_ldfw(chan, ldfw_prot_id, op);
    close_handle(chan);
    return rc;
}
