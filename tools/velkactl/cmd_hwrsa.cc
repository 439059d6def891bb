// velkactl hwrsa: the RSA service "com.corvale.velka.hwrsa": OAEP-SHA-256 encryption and
// PKCS #1 v1.5 SHA-256 verification under a public key given as a PEM file or as a modulus
// in hex with its exponent.
#include "tools/hwrsa_client/hwrsa_request.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/files.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

const velkactl::Service kHwrsa{HWRSA_PORT, "the RSA service", 10000};
constexpr uint32_t kDefaultExponent = 65537;

struct KeyOptions {
    std::string identity;
    Bytes n;
    uint32_t e = kDefaultExponent;
};

// --as, and the key: --key PEM or --modulus HEX [--exponent N]. kExitOk, or the exit status
// after an error line.
int take_key(Invocation &inv, KeyOptions *o) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    o->identity = *id;
    std::optional<Bytes> modulus;
    if (!velkactl::take_hex_option(inv, "modulus", &modulus, &status)) {
        return status;
    }
    bool missing = false;
    std::optional<std::string> pem_path = velkactl::take_option(&inv.args, "key", &missing);
    std::optional<std::string> exponent = velkactl::take_option(&inv.args, "exponent", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "an option lacks its value");
    }
    if (pem_path.has_value() == modulus.has_value()) {
        return velkactl::usage_error(inv, "give one of --key or --modulus");
    }
    if (exponent && pem_path) {
        return velkactl::usage_error(inv, "--exponent goes with --modulus; a key file has its own");
    }
    if (exponent) {
        std::optional<uint32_t> e = velkactl::parse_u32(*exponent);
        if (!e) {
            return velkactl::usage_error(inv, "--exponent takes a number");
        }
        o->e = *e;
    }
    if (modulus) {
        o->n = *modulus;
        return velkactl::kExitOk;
    }
    Bytes pem;
    if (!velkactl::read_file(*pem_path, &pem)) {
        return velkactl::failure(inv, "can't read " + *pem_path);
    }
    if (!hwrsa_client::public_numbers_from_pem(std::string(pem.begin(), pem.end()), &o->n, &o->e)) {
        return velkactl::failure(inv, *pem_path + " holds no RSA public key");
    }
    return velkactl::kExitOk;
}

// Data in hex (the one word left) or from the file of option `file_option`.
int take_data(Invocation &inv, const char *file_option, Bytes *out) {
    bool missing = false;
    std::optional<std::string> path = velkactl::take_option(&inv.args, file_option, &missing);
    if (missing) {
        return velkactl::usage_error(inv, std::string("--") + file_option + " lacks its value");
    }
    if (path) {
        if (!inv.args.empty()) {
            return velkactl::usage_error(
                inv, std::string("give the data in hex or with --") + file_option + ", not both");
        }
        if (!velkactl::read_file(*path, out)) {
            return velkactl::failure(inv, "can't read " + *path);
        }
        return velkactl::kExitOk;
    }
    if (inv.args.size() != 1) {
        return velkactl::usage_error(inv,
                                     std::string("give the data in hex or with --") + file_option);
    }
    std::optional<Bytes> data = velkactl::parse_hex(inv.args[0]);
    if (!data) {
        return velkactl::usage_error(inv, "not hex: '" + inv.args[0] + "'");
    }
    *out = *data;
    inv.args.clear();
    return velkactl::kExitOk;
}

// Sends the request and prints the reply's status by name; kExitOk only for status 0.
int call(Invocation &inv, const std::string &identity, const hwrsa_client::Request &req,
         hwrsa_client::Reply *decoded) {
    Bytes reply;
    int status = velkactl::call_service(inv, identity, kHwrsa, req.build(), &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    if (!hwrsa_client::parse_reply(reply, decoded)) {
        return velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply));
    }
    inv.out << "status: " << velkactl::describe_status(decoded->status) << "\n";
    return decoded->status == 0 ? velkactl::kExitOk : velkactl::kExitFailed;
}

int run_encrypt(Invocation &inv) {
    KeyOptions key;
    int status = take_key(inv, &key);
    if (status != velkactl::kExitOk) {
        return status;
    }
    bool missing = false;
    std::optional<std::string> out_file = velkactl::take_option(&inv.args, "out-file", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "--out-file lacks its value");
    }
    Bytes pt;
    status = take_data(inv, "in-file", &pt);
    if (status != velkactl::kExitOk) {
        return status;
    }
    hwrsa_client::Reply reply;
    status = call(inv, key.identity, hwrsa_client::encrypt_request(key.e, key.n, pt), &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    if (out_file) {
        if (!velkactl::write_file(*out_file, reply.ciphertext.data(), reply.ciphertext.size())) {
            return velkactl::failure(inv, "can't write " + *out_file);
        }
    } else {
        inv.out << "ciphertext: " << velkactl::to_hex(reply.ciphertext) << "\n";
    }
    return velkactl::kExitOk;
}

int run_verify(Invocation &inv) {
    KeyOptions key;
    int status = take_key(inv, &key);
    if (status != velkactl::kExitOk) {
        return status;
    }
    std::optional<Bytes> hash, signature;
    if (!velkactl::take_hex_option(inv, "hash", &hash, &status) ||
        !velkactl::take_hex_option(inv, "signature", &signature, &status)) {
        return status;
    }
    if (!hash) {
        return velkactl::usage_error(inv, "--hash is required");
    }
    Bytes sig;
    if (signature) {
        sig = *signature;
    } else {
        bool missing = false;
        std::optional<std::string> path = velkactl::take_option(&inv.args, "sig-file", &missing);
        if (missing || !path) {
            return velkactl::usage_error(inv, "give the signature with --signature or --sig-file");
        }
        if (!velkactl::read_file(*path, &sig)) {
            return velkactl::failure(inv, "can't read " + *path);
        }
    }
    if (!inv.args.empty()) {
        return velkactl::usage_error(inv, "unexpected '" + inv.args[0] + "'");
    }
    hwrsa_client::Reply reply;
    return call(inv, key.identity, hwrsa_client::verify_request(key.e, key.n, *hash, sig), &reply);
}

#define HWRSA_KEY_HELP                                                                            \
    "The public key is a PEM file (--key) or a big-endian modulus in hex with its exponent\n"     \
    "(--modulus, --exponent, default 65537). Prints the service's status by name; fails unless\n" \
    "it is OK (0)."

const velkactl::Subcommand kHwrsaCommands[] = {
    {"encrypt", "RSA-OAEP with SHA-256 (MGF1-SHA-256, empty label)",
     "usage: velkactl hwrsa encrypt --as ID (--key PUB.pem | --modulus HEX [--exponent N])\n"
     "       (HEX | --in-file PATH) [--out-file PATH]\n"
     "\n"
     "Asks the RSA service, as client identity ID, to encrypt the plaintext (HEX or the\n"
     "contents of PATH); the ciphertext, as long as the modulus, is printed in hex or written\n"
     "to --out-file.\n" HWRSA_KEY_HELP,
     run_encrypt},
    {"verify", "RSASSA-PKCS1-v1_5 with SHA-256",
     "usage: velkactl hwrsa verify --as ID (--key PUB.pem | --modulus HEX [--exponent N])\n"
     "       --hash HEX (--signature HEX | --sig-file PATH)\n"
     "\n"
     "Asks the RSA service, as client identity ID, whether the signature is valid over the\n"
     "32-byte SHA-256 hash: OK (0) when it is, ERR_INVALID (-7) when it is not.\n" HWRSA_KEY_HELP,
     run_verify},
};

}  // namespace

VELKACTL_COMMAND_GROUP(hwrsa, "hwrsa",
                       "the RSA service: OAEP encryption, PKCS #1 v1.5 verification",
                       kHwrsaCommands);
