// velkactl keybox: the keybox service "com.corvale.velka.hwkeybox" (open), and building a
// device keybox with the signer's key file: the body key sealed on the cryptogram service,
// the body sealed here with AES-256-GCM.
#include <openssl/aead.h>
#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/vaultcore/keybox/keybox_msg.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/files.h"
#include "tools/velkactl/iecs_wire.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

// The last field is a timeout in milliseconds (raw fills the same field from --timeout), so the
// service gets up to ten seconds.
const velkactl::Service kKeybox{KEYBOX_PORT, "the keybox service", 10000};
// The smallest body of a keybox that opens, and the largest whose keybox fits one request
// of the device command.
constexpr size_t kMinBody = KEYBOX_MIN_SIZE - KEYBOX_BODY_OFFSET - KEYBOX_BODY_TAG_SIZE;
// The message limit covers the request's fixed part as well as the whole keybox, so header, nonce
// and tag come off before the body's share is left. The key words that --with-keys adds are not
// counted here.
constexpr size_t kMaxBody =
    KEYBOX_MAX_MSG_SIZE - sizeof(keybox_request) - KEYBOX_BODY_OFFSET - KEYBOX_BODY_TAG_SIZE;

const char kDeviceSignerHint[] =
    "without --signer-pub, --with-keys takes the device's own public key for the signer's; a "
    "keybox that \"keybox build\" made needs the signer's (X then Y, 64 bytes in hex, of "
    "sim/boards/vaultcore/keybox_signer.pem)";

// A number outside the four known statuses leaves name null, so the raw status is passed along
// with it and an unknown answer can still be reported.
std::string describe_keybox_status(uint32_t status) {
    const char *name = status == KEYBOX_STATUS_OK            ? "OK"
                       : status == KEYBOX_STATUS_BAD_REQUEST ? "BAD_REQUEST"
                       : status == KEYBOX_STATUS_OPEN_FAILED ? "OPEN_FAILED"
                       : status == KEYBOX_STATUS_FAILED      ? "FAILED"
                                                             : nullptr;
    return velkactl::named_status(name, status);
}

// Wipes a secret before its buffer goes.
struct Secret {
    // The destructor wipes only the buffer held at that moment. Give bytes its final size before a
    // secret goes in, because a vector that grows copies its content to a new buffer and frees the
    // old one unwiped.
    Bytes bytes;
    ~Secret() {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The 32-byte P-256 private key of a PEM file ("EC PRIVATE KEY"); false after an error
// line.
bool read_signer_key(Invocation &inv, const std::string &path, Secret *out, int *status) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        *status = velkactl::failure(inv, "can't read " + path);
        return false;
    }
    // The key object owns everything read from the file and frees it on each return, so the scalar
    // has to be copied out before this function ends.
    bssl::UniquePtr<EC_KEY> key(PEM_read_ECPrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    // The null test must come first, since the other two look inside the key. A key on another
    // curve is refused here because the fixed 32-byte field below holds a P-256 scalar.
    if (!key || EC_GROUP_get_curve_name(EC_KEY_get0_group(key.get())) != NID_X9_62_prime256v1 ||
        EC_KEY_get0_private_key(key.get()) == nullptr) {
        *status = velkactl::failure(inv, path + " holds no P-256 private key");
        return false;
    }
    out->bytes.assign(32, 0);
    // A BIGNUM drops leading zero bytes, so a scalar whose top byte is zero would come out as 31
    // bytes. The padded form writes that zero back (00 first, big-endian) and keeps the field at
    // 32.
    BN_bn2bin_padded(out->bytes.data(), 32, EC_KEY_get0_private_key(key.get()));
    return true;
}

// The take_ helpers remove what they match from inv.args, so the options go first and the keybox
// data is taken from what is left. Nothing is sent until the whole command line has been accepted.
int run_open(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    bool with_keys = velkactl::take_flag(&inv.args, "with-keys");
    velkactl::RequestKey recipient_priv;
    velkactl::RequestKey signer_pub;
    if (!velkactl::take_hex_option(inv, "recipient-priv", &recipient_priv, &status) ||
        !velkactl::take_hex_option(inv, "signer-pub", &signer_pub, &status)) {
        return status;
    }
    // Keys enter the request only in the --with-keys branch below, so without this test they would
    // be dropped silently and the keybox opened with the device's keys instead.
    if (!with_keys && (recipient_priv || signer_pub)) {
        return velkactl::usage_error(inv, "keys are for --with-keys");
    }
    bool missing = false;
    std::optional<std::string> out_file = velkactl::take_option(&inv.args, "out-file", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "--out-file lacks its value");
    }
    std::optional<Bytes> keybox = velkactl::take_data(inv, &status);
    if (!keybox) {
        return status;
    }

    uint32_t cmd = with_keys ? KEYBOX_CMD_WITH_KEYS : KEYBOX_CMD_DEVICE;
    // The request is laid out in order: command, a zero word, the key words (only with
    // --with-keys), the keybox length as 64 bits, then the keybox itself. Moving an append shifts
    // every field after it.
    Bytes request;
    velkactl::append_u32(&request, cmd);
    velkactl::append_u32(&request, 0);
    if (with_keys) {
        Bytes keys = velkactl::iecs_key_words(recipient_priv, signer_pub);
        request.insert(request.end(), keys.begin(), keys.end());
    }
    velkactl::append_u64(&request, keybox->size());
    request.insert(request.end(), keybox->begin(), keybox->end());

    Bytes reply;
    status = velkactl::call_service(inv, *id, kKeybox, request, &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    // The status sits at offset 4 of the reply, after one 32-bit word. It is read before the
    // length because only a reply with status OK is expected to carry a body.
    std::optional<uint32_t> reply_status = velkactl::read_u32(reply, 4);
    if (!reply_status) {
        return velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << describe_keybox_status(*reply_status) << "\n";
    // The hint is given only where the default could be the cause: with --signer-pub present, or
    // with command 0, a failed opening ends with the status line alone.
    if (*reply_status == KEYBOX_STATUS_OPEN_FAILED && with_keys && !signer_pub) {
        // The likely slip: a keybox signed by the signer, checked against the device's key.
        return velkactl::failure(inv, kDeviceSignerHint);
    }
    // The status is already on inv.out, so a refusal by the service adds no error line and shows
    // in the exit status.
    if (*reply_status != KEYBOX_STATUS_OK) {
        return velkactl::kExitFailed;
    }
    std::optional<uint64_t> len = velkactl::read_u64(reply, 8);
    // The announced length must account for the reply exactly. With a length of 100, a reply one
    // byte shorter or longer than the header plus 100 is refused, so a cut or padded body is never
    // printed as a good one.
    if (!len || reply.size() != sizeof(keybox_reply_header) + *len) {
        return velkactl::failure(inv, "reply length does not match: " + velkactl::to_hex(reply));
    }
    Bytes body(reply.begin() + sizeof(keybox_reply_header), reply.end());
    return velkactl::put_output(inv, out_file, "body", body);
}

// The body key sealed from the signer to the recipient on the cryptogram service: the
// keybox header, or nullopt after an error line.
std::optional<Bytes> seal_body_key(Invocation &inv, const std::string &id,
                                   const velkactl::RequestKey &recipient_pub,
                                   const Secret &signer_key, const Secret &body_key, int *status) {
    // This buffer carries both the signer's private key and the body key in the clear, so it is a
    // Secret too and is wiped on each return, including the failing ones.
    Secret request{velkactl::iecs_request(IECS_CMD_ENCRYPT_SIGN, recipient_pub, signer_key.bytes,
                                          body_key.bytes)};
    Bytes reply;
    *status = velkactl::call_service(inv, id, velkactl::kIecsService, request.bytes, &reply);
    if (*status != velkactl::kExitOk) {
        return std::nullopt;
    }
    std::optional<uint32_t> reply_status = velkactl::read_u32(reply, 4);
    if (!reply_status || *reply_status != IECS_STATUS_OK) {
        *status = velkactl::failure(
            inv,
            "the cryptogram service answered " +
                (reply_status ? velkactl::describe_iecs_status(*reply_status) : "a short reply"));
        return std::nullopt;
    }
    // run_build appends the nonce and body directly behind what is returned here, so a header of
    // another size would shift both and give a keybox with the wrong layout.
    if (reply.size() != sizeof(iecs_reply_header) + KEYBOX_HEADER_SIZE) {
        *status = velkactl::failure(inv, "unexpected header size: " + velkactl::to_hex(reply));
        return std::nullopt;
    }
    return Bytes(reply.begin() + sizeof(iecs_reply_header), reply.end());
}

// Arguments and body size are checked before the signer's key is read and before the service is
// called. BOX is written last, so a failure in any earlier step leaves an existing file as it was.
int run_build(Invocation &inv) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    velkactl::RequestKey recipient_pub;
    if (!velkactl::take_hex_option(inv, "recipient-pub", &recipient_pub, &status)) {
        return status;
    }
    bool missing = false;
    std::optional<std::string> signer_file =
        velkactl::take_option(&inv.args, "signer-key", &missing);
    // Both options share one missing flag. This works because take_option only ever sets it to
    // true and never clears it, so a bare --signer-key is still noticed after --out-file was
    // found.
    std::optional<std::string> out_file = velkactl::take_option(&inv.args, "out-file", &missing);
    if (missing || !signer_file || !out_file) {
        return velkactl::usage_error(inv, "build needs --signer-key PEM and --out-file BOX");
    }
    // take_hex_option accepts hex of any length, so the size of X and Y together (32 bytes each)
    // is checked here.
    if (recipient_pub && recipient_pub->size() != 64) {
        return velkactl::usage_error(inv, "--recipient-pub takes 64 bytes");
    }
    std::optional<Bytes> body = velkactl::take_data(inv, &status);
    if (!body) {
        return status;
    }
    if (body->size() < kMinBody) {
        return velkactl::usage_error(
            inv, "a keybox body has at least " + std::to_string(kMinBody) + " bytes");
    }
    if (body->size() > kMaxBody) {
        return velkactl::usage_error(inv, "a body of at most " + std::to_string(kMaxBody) +
                                              " bytes fits one keybox request");
    }
    Secret signer_key;
    if (!read_signer_key(inv, *signer_file, &signer_key, &status)) {
        return status;
    }
    // The body key is new for each build, so a nonce is never used twice under one key, which
    // AES-GCM depends on. The key leaves this process only inside the request to the cryptogram
    // service.
    Secret body_key{Bytes(KEYBOX_BODY_KEY_SIZE)};
    Bytes nonce(KEYBOX_BODY_NONCE_SIZE);
    RAND_bytes(body_key.bytes.data(), body_key.bytes.size());
    RAND_bytes(nonce.data(), nonce.size());

    std::optional<Bytes> keybox =
        seal_body_key(inv, *id, recipient_pub, signer_key, body_key, &status);
    if (!keybox) {
        return status;
    }
    keybox->insert(keybox->end(), nonce.begin(), nonce.end());
    // The keybox grows as header, nonce, ciphertext, tag. The start of the ciphertext is kept as
    // an index because resize may move the buffer, which would leave a pointer taken earlier
    // dangling.
    size_t body_at = keybox->size();
    keybox->resize(body_at + body->size() + KEYBOX_BODY_TAG_SIZE);
    bssl::ScopedEVP_AEAD_CTX ctx;
    size_t sealed_len = 0;
    // The seal writes ciphertext as long as the body and puts the tag right behind it, which is
    // the room the resize made. No additional data is bound in, so an opener must pass none
    // either.
    if (!EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), body_key.bytes.data(),
                           body_key.bytes.size(), KEYBOX_BODY_TAG_SIZE, nullptr) ||
        !EVP_AEAD_CTX_seal(ctx.get(), keybox->data() + body_at, &sealed_len,
                           keybox->size() - body_at, nonce.data(), nonce.size(), body->data(),
                           body->size(), nullptr, 0)) {
        return velkactl::failure(inv, "AES-256-GCM of the body failed");
    }
    if (!velkactl::write_file(*out_file, keybox->data(), keybox->size())) {
        return velkactl::failure(inv, "can't write " + *out_file);
    }
    inv.out << "keybox: " << keybox->size() << " bytes written to " << *out_file << "\n";
    return velkactl::kExitOk;
}

// Help lists these in the order written here, since only the top-level commands are sorted.
const velkactl::Subcommand kKeyboxCommands[] = {
    {"open", "open a keybox",
     "usage: velkactl keybox open --as ID [--with-keys [--recipient-priv HEX]\n"
     "       [--signer-pub HEX]] (HEX | --in-file PATH) [--out-file PATH]\n"
     "\n"
     "Command 0: opens a device keybox with the device key and the signer key built into\n"
     "vaultcore. --with-keys sends command 2000 instead, with the recipient's private key\n"
     "(32 bytes) and the signer's public key (64 bytes) given, each defaulting to the\n"
     "device's. Prints the status by name and the body in hex, or writes it to --out-file;\n"
     "fails unless the status is OK.",
     run_open},
    {"build", "build a keybox for the device",
     "usage: velkactl keybox build --as ID --signer-key PEM (HEX | --in-file BODY)\n"
     "       --out-file BOX [--recipient-pub HEX]\n"
     "\n"
     "Seals a fresh 32-byte body key on the cryptogram service (as client identity ID) from\n"
     "the signer's private key in PEM (sim/boards/vaultcore/keybox_signer.pem is the\n"
     "simulated device's signer) to the device (or to --recipient-pub), seals the body\n"
     "with AES-256-GCM under that key here, and writes the keybox to BOX.",
     run_build},
};

}  // namespace

// The registered command holds a span over the table and not a copy, so the table needs static
// storage.
VELKACTL_COMMAND_GROUP(keybox, "keybox", "the keybox service: open keyboxes, build one",
                       kKeyboxCommands);
