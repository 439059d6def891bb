// irisgate: camera-block protection. Records and constants shared by the request
// protocol (irisgate_srv), the register programming (plat/qv/plat) and the tables
// (deploy_config).
#pragma once

#include <velka/types.h>

// Request: five little-endian u32 words, 20 bytes. Reply: one little-endian i32 status.
#define CAM_PROT_MAGIC 0x3e0eac1cu
#define CAM_PROT_CMD 0x5ec10000u
#define CAM_PROT_OP_ENABLE 1u
#define CAM_PROT_OP_DISABLE 2u
#define CAM_PROT_REQ_SIZE 20u
#define CAM_PROT_REQ_MIN_SIZE 8u
#define CAM_PROT_MAX_SEQ 7u

#define IRISGATE_PORT "com.corvale.velka.irisgate"
#define IRISGATE_MSG_MAX_SIZE 32u
#define IRISGATE_QUEUE_LEN 4u
#define IRISGATE_MAX_CHANNELS 1u

#define REG_BLOCK_COUNT 12u
#define IP_PROT_COUNT 12u
#define IP_PROT_MAX_REGS 4u

struct cam_prot_req {
    uint32_t magic;
    uint32_t command;
    uint32_t ip_id;
    uint32_t seq_id;
    uint32_t op;
};

// One camera register block: an I/O region mapped read-write at start-up.
struct reg_block {
    uint32_t io_id;  // I/O region number; 0: not mapped
    char name[16];
    uint32_t phys_base;  // documentation only; never read
    uint64_t vaddr;      // set at start-up
    uint32_t size;
};

struct ip_prot_entry;
typedef int (*ip_prot_handler)(ip_prot_entry *entry, uint32_t seq_id, uint32_t op);

// One protectable IP block. Only state changes at run time: bit s is set while seq_id s
// is protected.
struct ip_prot_entry {
    char name[16];
    uint32_t id;
    ip_prot_handler handler;
    uint32_t state;
    uint32_t nregs;
    uint32_t offs[IP_PROT_MAX_REGS];
    uint32_t disable_val;
    uint32_t ldfw_prot_id;  // 0: LDFW is not asked
    uint32_t block_idx;     // index into reg_block_table
    bool single_enable;
};

extern reg_block reg_block_table[REG_BLOCK_COUNT];
extern ip_prot_entry ip_prot_table[IP_PROT_COUNT];
