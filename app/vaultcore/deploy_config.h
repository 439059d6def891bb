// Deployment configuration of vaultcore: the identities of the trusted applications it
// serves, the access lists of its ports, the key service's PRF label and the built-in key
// of the engine's PRF. The values here are those of the simulated device; a real
// deployment puts the identities its OS gives these applications and its own secrets.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velka/types.h>

// Client identities (16 raw bytes each), by label.
extern const app_uuid sealforge_client_uuid;
extern const app_uuid client2_uuid;
extern const app_uuid tasklift_client_uuid;
extern const app_uuid pelmor_rescue_client_uuid;
extern const app_uuid client5_uuid;
extern const app_uuid client6_uuid;
extern const app_uuid client7_uuid;
extern const app_uuid mienward_client_uuid;
extern const app_uuid client9_uuid;
extern const app_uuid client10_uuid;
extern const app_uuid client11_uuid;
extern const app_uuid client12_uuid;
extern const app_uuid client13_uuid;
extern const app_uuid client14_uuid;
extern const app_uuid client15_uuid;
extern const app_uuid client16_uuid;
extern const app_uuid client17_uuid;
extern const app_uuid hwaes_reader_uuid;
// The AES service's own identity, the reader of every opaque key. On no access list.
// (hwaes_reader_uuid above.)

// Access lists of the ports; membership is what counts, not the order.
#define DEPLOY_HWKEY_CLIENT_COUNT 13u
#define DEPLOY_HWAES_CLIENT_COUNT 4u
#define DEPLOY_HWIECS_CLIENT_COUNT 2u
#define DEPLOY_HWKEYBOX_CLIENT_COUNT 3u
#define DEPLOY_HWRSA_CLIENT_COUNT 2u
extern const app_uuid *const deploy_hwkey_clients[DEPLOY_HWKEY_CLIENT_COUNT];
extern const app_uuid *const deploy_hwaes_clients[DEPLOY_HWAES_CLIENT_COUNT];
extern const app_uuid *const deploy_hwiecs_clients[DEPLOY_HWIECS_CLIENT_COUNT];
extern const app_uuid *const deploy_hwkeybox_clients[DEPLOY_HWKEYBOX_CLIENT_COUNT];
extern const app_uuid *const deploy_hwrsa_clients[DEPLOY_HWRSA_CLIENT_COUNT];

// The 16-byte label of every PRF derivation of the key service. Every derived key
// depends on it: it must not change once keys are in use.
#define DEPLOY_PRF_LABEL_LEN 16u
extern const uint8_t deploy_prf_label[DEPLOY_PRF_LABEL_LEN];

// Writes the eight words of the engine PRF's built-in 256-bit key into out. The words are
// built from immediates at run time, so no copy of the key sits in the program's data;
// the caller wipes out after use. Secret: never logged.
void deploy_prf_key_words(uint32_t out[8]);

// The two keys stored wrapped (a 16-byte IV, then the AES-CBC ciphertext of the key under
// the software wrapping key of ROM data): tasklift key 1 (16 bytes) and mienward key 1 (32).
extern const uint8_t deploy_tasklift_wrapped_key1[32];
extern const uint8_t deploy_mienward_wrapped_key1[48];

// The derivation context of the key-agreement key (key service slot 0), which the security
// chip is provisioned with; its two rescue variants depend on it too. Must not change once
// the key is provisioned.
#define DEPLOY_KAK_CONTEXT_LEN 32u
extern const uint8_t deploy_kak_context[DEPLOY_KAK_CONTEXT_LEN];

// The keybox signer's P-256 public key (X then Y, big-endian): the header cryptogram of a
// device keybox must name it as its sender. It is fixed with the key that seals the
// device's keyboxes.
extern const uint8_t deploy_keybox_signer_public_key[64];
