// The engine's key types: the key_type argument of the AES operations, for the driver's
// callers (sss_driver.h) and its blocks (sss_io.h) alike.
#pragma once

#define SSS_KEY_PLAIN 1u  // a plain AES key of 16, 24 or 32 bytes
#define SSS_KEY_BLACK 3u  // a 48-byte black key, imported by the key manager as AES-256

#define SSS_BLACK_KEY_LEN 48u
