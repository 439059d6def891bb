// The engine's public-key unit: base^e mod n for 1024- to 4096-bit moduli, computed by
// four Montgomery steps of the unit. The processor computes only the Montgomery constant
// r^2 mod n. Used by the RSA paddings (rsa.h).
#pragma once

#include <cstddef>
#include <cstdint>

// out = base^e mod n, big-endian, n_len bytes. All three lengths must be equal and one of
// 128, 256, 384 or 512; n must be odd. 0, ERR_BAD_ARGS, ERR_NO_MEM or ERR_GENERAL. Every
// failure comes before the unit runs.
int pke_mod_exp(uint32_t e, const uint8_t *n, size_t n_len, const uint8_t *base, size_t base_len,
                uint8_t *out, size_t out_len);

// The refusals of pke_mod_exp, without touching the unit: ERR_BAD_ARGS for e = 0, unequal
// lengths, a size the unit doesn't serve (logged) or an even modulus (logged); else 0. For a
// caller that must refuse what the unit would refuse before it looks at an operand's value.
int pke_check_operands(uint32_t e, const uint8_t *n, size_t n_len, size_t base_len, size_t out_len);

// Loads a big-endian string into operand slot `slot`: its last 4 bytes become word 0, and
// the words above it are cleared. len is a multiple of 4, at most one slot.
void pke_load_operand(uint32_t slot, const uint8_t *bytes, size_t len);
// Reads the result slot as a big-endian string of len bytes (a multiple of 4).
void pke_read_result(uint8_t *out, size_t len);
