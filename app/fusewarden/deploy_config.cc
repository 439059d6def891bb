#include "app/fusewarden/deploy_config.h"

// Simulated device type: the fuse-check block holds the text "velka-sim fuse check block v1"
// padded with zeros to 32 bytes; word 0x7c00 leaves the factory with bit 0 set and gains
// bits 1, 2, 3, 7, 11, 20, 23 and 31 from the provision-done list.
const uint32_t kSocFuseCheckValue = 0x48293069u;
const uint32_t kSocFuseConditionWordA = 0x00000001u;
const uint32_t kSocFuseConditionWordB = 0x8090088fu;
