// System-state flags, computed on every query from fuses1, fuses2, the ROM data and CDT
// flag 13; nothing is cached.
#define LOG_TAG "fusewarden"

#include "app/fusewarden/sys_state_setup_otp.h"

#include <cstdlib>

#include <velka/assert.h>
#include <velka/log.h>
#include <velka/mem.h>
#include <velka/types.h>

#include "lib/cdt/cdt.h"

const volatile uint8_t *fuses1_vaddr = nullptr;
const volatile uint8_t *fuses2_vaddr = nullptr;
const volatile uint8_t *rom_heap_vaddr = nullptr;
bool flags_logged = false;

namespace {

// ROM bytes the flags read.
constexpr uint32_t kRomRollAnchor = 0x29e;
constexpr uint32_t kRomOpen = 0x72b;
constexpr uint32_t kRomApp = 0x732;
constexpr uint32_t kRomProv = 0x733;
constexpr uint32_t kRomRoll = 0x738;
constexpr uint32_t kRomRollForce = 0x739;

constexpr uint32_t kStatusBit3 = 1u << 3;
constexpr uint32_t kStatusBit6 = 1u << 6;

// The fuse and ROM regions are memory, read as they are at each evaluation.
uint32_t region_word(const volatile uint8_t *base, uint32_t offset) {
    return *reinterpret_cast<const volatile uint32_t *>(base + offset);
}

uint32_t rom_byte(uint32_t offset) {
    return rom_heap_vaddr[offset];
}

uint32_t secure_boot_fuse() {
    VASSERT(fuses1_vaddr);
    return (region_word(fuses1_vaddr, 0) >> 16) & 1u;
}

uint32_t provisioning_status() {
    VASSERT(fuses2_vaddr);
    return region_word(fuses2_vaddr, 8) | region_word(fuses2_vaddr, 0x48);
}

bool secure_boot_on() {
    return secure_boot_fuse() != 0;
}

bool device_open() {
    return !secure_boot_on() || rom_byte(kRomOpen) != 0;
}

bool status_bit(uint32_t bit) {
    return (provisioning_status() & bit) != 0;
}

bool ready_for_provision() {
    uint64_t value = 0;
    int rc = cdt_service_get_flag(CDT_FLAG_READY_FOR_PROVISION, &value);
    if (rc != 0) {
        VLOG("Failed to get whether device has ready-for-provision fuse!");
        exit(1);
    }
    return value != 0;
}

uint64_t app_value() {
    return device_open() ? 1 : rom_byte(kRomApp);
}

uint64_t roll_value() {
    if (!secure_boot_on() || rom_byte(kRomOpen) != 0 || rom_byte(kRomApp) != 0 ||
        rom_byte(kRomRoll) != 0) {
        return 2;
    }
    if (rom_byte(kRomRollForce) != 0) {
        return 1;
    }
    return rom_byte(kRomRollAnchor) == 0 ? 1 : 0;
}

// Evaluated in the order of the line, so the CDT queries run in a fixed order.
void log_state_line() {
    int open = device_open() ? 1 : 0;
    int secure_boot_off = secure_boot_on() ? 0 : 1;
    int prov = sys_state_prov_value();
    int rfp = sys_state_rfp_status();
    int status_bit3_clear = status_bit(kStatusBit3) ? 0 : 1;
    int app = static_cast<int>(app_value());
    int roll = static_cast<int>(roll_value());
    int roll_anchor_clear = rom_byte(kRomRollAnchor) == 0 ? 1 : 0;
    VLOG("velka=%d/%d/%d prov=%d/%d/%d/%d/%d app=%d/%d roll=%d/%d/%d/%d\n", open, secure_boot_off,
         static_cast<int>(rom_byte(kRomOpen)), prov, static_cast<int>(rom_byte(kRomProv)), rfp,
         status_bit3_clear, 0, app, static_cast<int>(rom_byte(kRomApp)), roll, roll_anchor_clear,
         static_cast<int>(rom_byte(kRomRoll)), static_cast<int>(rom_byte(kRomRollForce)));
}

const volatile uint8_t *map_region(uint32_t number) {
    void *addr = mmap(nullptr, FUSE_REGION_SIZE, MMAP_READ | MMAP_IO_REGION,
                      static_cast<handle_t>(number), 0);
    return addr == MMAP_FAILED ? nullptr : static_cast<const volatile uint8_t *>(addr);
}

}  // namespace

int setup() {
    fuses1_vaddr = map_region(FUSES1_REGION);
    if (fuses1_vaddr == nullptr) {
        VLOG("Failed to map fuses1.\n");
        return 1;
    }
    fuses2_vaddr = map_region(FUSES2_REGION);
    if (fuses2_vaddr == nullptr) {
        VLOG("Failed to map fuses2.\n");
        return 1;
    }
    rom_heap_vaddr = map_region(ROM_HEAP_REGION);
    if (rom_heap_vaddr == nullptr) {
        VLOG("Failed to map rom heap.\n");
        return 1;
    }
    return 0;
}

int sys_state_prov_value() {
    if (ready_for_provision() && !status_bit(kStatusBit6)) {
        return 0;
    }
    if (device_open() || rom_byte(kRomProv) != 0) {
        return 1;
    }
    return status_bit(kStatusBit3) ? 0 : 1;
}

int sys_state_rfp_status() {
    if (!ready_for_provision()) {
        return 1;
    }
    return status_bit(kStatusBit6) ? 1 : 0;
}

int sys_state_flag_value(uint32_t flag, uint64_t *value) {
    if (!flags_logged) {
        log_state_line();
        flags_logged = true;
    }
    switch (flag) {
        case SYS_STATE_FLAG_PROV:
            *value = static_cast<uint64_t>(sys_state_prov_value());
            return 0;
        case SYS_STATE_FLAG_APP:
            *value = app_value();
            return 0;
        case SYS_STATE_FLAG_ROLL:
            *value = roll_value();
            return 0;
        case SYS_STATE_FLAG_STATUS_BIT3:
            *value = status_bit(kStatusBit3) ? 1 : 0;
            return 0;
        default:
            return ERR_BAD_ARGS;
    }
}
