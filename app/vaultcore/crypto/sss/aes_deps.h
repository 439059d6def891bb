// What the AES unit driver takes from the rest of the engine driver.
#pragma once

#include <cstddef>
#include <cstdint>

#define SSS_KEY_PLAIN 1u
#define SSS_KEY_BLACK 3u

// Base address of the mapped engine register window.
uintptr_t sss_engine_base(void);
int keymgr_load_black_key(const uint8_t *key, size_t len, size_t red_key_size);
int keymgr_destroy_aes_key(void);
