// Protection register programming of the camera IP blocks and the LDFW protection switch.
#pragma once

#include <velka/smc.h>

#include "app/irisgate/irisgate.h"

// The LDFW protection call: SMC32 fast call in the SiP service range, function 0x2010.
#define LDFW_PROT_SMC_ID 0x82002010u

// The DMA window written while a block is protected.
#define PROT_WINDOW_START 0x40000000u
#define PROT_WINDOW_END 0xffffffffu

// Writes value at offset in register block block_idx and reads it back: 0, ERR_BAD_ARGS for
// an unknown block, ERR_INVALID when the word does not read back.
int reg_write_verify(uint32_t block_idx, uint32_t value, uint32_t offset);

// Handlers of ip_prot_table: carry out one request for one seq_id and op (1 enable,
// 2 disable). They read entry->state but leave its update to the caller.
int _config_csis(ip_prot_entry *entry, uint32_t seq_id, uint32_t op);
int _config_tzinfo(ip_prot_entry *entry, uint32_t seq_id, uint32_t op);
int _config_ldfw_only(ip_prot_entry *entry, uint32_t seq_id, uint32_t op);

// Writes value to the window-enable words of CSI channels 1 to 10, in channel order.
int _config_csis_windows(uint32_t value);

// Asks LDFW for op on the entry's protection id, first sending the opposite op when the
// entry's state bit for seq_id already shows the requested state.
int ldfw_switch_protection(ip_prot_entry *entry, uint32_t seq_id, uint32_t op);

// One LDFW call over a fresh channel to the SMC service: 0, ERR_BAD_ARGS for an op other
// than 1 and 2, a negative IPC status, ERR_BAD_LEN, the SMC service's non-zero status, or
// LDFW's non-zero result.
int ldfw_set_protection(uint32_t ldfw_prot_id, uint32_t op);
