// Client side of the RSA service's wire format, for velkactl, tests, benchmarks and fuzz
// seeds: builds an encryption or verification request (inputs packed after the header,
// the ciphertext asked for right after the reply header), reads a reply, and takes a
// public key's modulus and exponent from BoringSSL.
#pragma once

#include <openssl/rsa.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/vaultcore/hwrsa/hwrsa_msg.h"

namespace hwrsa_client {

using Bytes = std::vector<uint8_t>;

struct Request {
    // The raw header, for requests that break the rules on purpose; the builders fill it.
    hwrsa_request header = {};
    Bytes data;  // the bytes after the header

    Bytes build() const;
};

// Encrypts pt under (n, e): descriptor 0 the plaintext, 1 the modulus, 2 a ciphertext of
// ct_len bytes (default: the modulus length).
Request encrypt_request(uint32_t e, const Bytes &n, const Bytes &pt,
                        std::optional<uint64_t> ct_len = std::nullopt);
// Verifies sig over a SHA-256 hash under (n, e): descriptors n, hash, signature.
Request verify_request(uint32_t e, const Bytes &n, const Bytes &hash, const Bytes &sig);

struct Reply {
    uint32_t cmd = 0;
    int32_t status = 0;
    Bytes ciphertext;  // what follows the header
};

// False for a reply shorter than its header.
bool parse_reply(const Bytes &reply, Reply *out);

// The modulus (big-endian, RSA_size bytes) and public exponent of a key; false when the
// exponent does not fit in 32 bits.
bool public_numbers(const RSA *rsa, Bytes *n, uint32_t *e);
// The same from a PEM public key ("PUBLIC KEY" or "RSA PUBLIC KEY"); false when the text
// holds no RSA public key.
bool public_numbers_from_pem(const std::string &pem, Bytes *n, uint32_t *e);

}  // namespace hwrsa_client
