// Fuse and ROM regions of fusewarden and the system-state flags computed from them.
#pragma once

#include <cstdint>

#define FUSES1_REGION 20u
#define FUSES2_REGION 21u
#define ROM_HEAP_REGION 22u
#define FUSE_REGION_SIZE 4096u

// Addresses of the three read-only regions; null until setup maps them.
extern const volatile uint8_t *fuses1_vaddr;
extern const volatile uint8_t *fuses2_vaddr;
extern const volatile uint8_t *rom_heap_vaddr;

// Set once the state line was written.
extern bool flags_logged;

enum sys_state_flag : uint32_t {
    SYS_STATE_FLAG_PROV = 1,
    SYS_STATE_FLAG_APP = 2,
    SYS_STATE_FLAG_ROLL = 3,
    SYS_STATE_FLAG_STATUS_BIT3 = 4,
};

// Kernel CDT flag that says whether the device is ready for provision.
#define CDT_FLAG_READY_FOR_PROVISION 13u

// Maps regions 20, 21 and 22 in that order: 0, or non-zero at the first failed mapping.
int setup();

// 0 with *value set, or ERR_BAD_ARGS for a flag outside 1..4. Ends the program with exit
// status 1 when the kernel CDT query fails.
int sys_state_flag_value(uint32_t flag, uint64_t *value);
int sys_state_prov_value();
int sys_state_rfp_status();
