// velkactl hwaes: the AES service "com.corvale.velka.hwaes" (CBC and GCM, both ways), with
// the data in the request or in shared memory filled from a file, and the key in hex or
// behind an opaque handle.
#include <velka/ipc.h>

#include "tools/hwaes_client/hwaes_request.h"
#include "tools/velkactl/command.h"
#include "tools/velkactl/decode.h"
#include "tools/velkactl/device.h"
#include "tools/velkactl/files.h"
#include "tools/velkactl/hwkey_wire.h"

namespace {

using velkactl::Bytes;
using velkactl::Invocation;

const velkactl::Service kHwaes{HWAES_PORT, "the AES service", 10000};
constexpr size_t kPage = 4096;

struct AesOptions {
    std::string identity;
    uint32_t mode = HWAES_MODE_CBC;
    bool encrypt = true;
    std::optional<Bytes> key;
    std::optional<Bytes> handle;
    std::optional<std::string> handle_slot;
    Bytes iv;
    Bytes aad;
    Bytes tag;
    uint32_t tag_len = 16;
    Bytes text;
    std::optional<std::string> in_file;
    std::optional<std::string> out_file;
};

std::string describe(uint32_t status) {
    return velkactl::named_status(hwaes_client::status_name(status), status);
}

int parse(Invocation &inv, AesOptions *o) {
    int status = velkactl::kExitOk;
    std::optional<std::string> id = velkactl::take_identity(inv, &status);
    if (!id) {
        return status;
    }
    o->identity = *id;
    std::optional<Bytes> iv, aad, tag;
    if (!velkactl::take_hex_option(inv, "key", &o->key, &status) ||
        !velkactl::take_hex_option(inv, "handle", &o->handle, &status) ||
        !velkactl::take_hex_option(inv, "iv", &iv, &status) ||
        !velkactl::take_hex_option(inv, "aad", &aad, &status) ||
        !velkactl::take_hex_option(inv, "tag", &tag, &status)) {
        return status;
    }
    bool missing = false;
    o->handle_slot = velkactl::take_option(&inv.args, "handle-slot", &missing);
    o->in_file = velkactl::take_option(&inv.args, "in-file", &missing);
    o->out_file = velkactl::take_option(&inv.args, "out-file", &missing);
    std::optional<std::string> tag_len = velkactl::take_option(&inv.args, "tag-len", &missing);
    if (missing) {
        return velkactl::usage_error(inv, "an option lacks its value");
    }
    if (tag_len) {
        std::optional<uint32_t> n = velkactl::parse_u32(*tag_len);
        if (!n) {
            return velkactl::usage_error(inv, "--tag-len takes a number");
        }
        o->tag_len = *n;
    }
    if ((o->key ? 1 : 0) + (o->handle ? 1 : 0) + (o->handle_slot ? 1 : 0) != 1) {
        return velkactl::usage_error(inv, "give one of --key, --handle or --handle-slot");
    }
    if (!iv) {
        return velkactl::usage_error(inv, "--iv is required");
    }
    o->iv = *iv;
    o->aad = aad.value_or(Bytes{});
    o->tag = tag.value_or(Bytes{});
    if (o->in_file) {
        if (!inv.args.empty()) {
            return velkactl::usage_error(inv, "give the data in hex or with --in-file, not both");
        }
    } else {
        if (inv.args.size() != 1) {
            return velkactl::usage_error(inv, "give the data in hex or with --in-file");
        }
        std::optional<Bytes> text = velkactl::parse_hex(inv.args[0]);
        if (!text) {
            return velkactl::usage_error(inv, "not hex: '" + inv.args[0] + "'");
        }
        o->text = *text;
    }
    return velkactl::kExitOk;
}

// Reads a slot's handle on a key-service channel that stays open in *chan while the
// handle is used; kExitOk, or an exit status after an error line.
int obtain_handle(Invocation &inv, simclient::Client &client, const std::string &identity,
                  const std::string &key_id, velkactl::Channel *chan, Bytes *handle) {
    *chan = velkactl::connect_port(inv, client, identity, velkactl::kHwkeyService.port);
    if (!chan->is_open()) {
        return velkactl::kExitFailed;
    }
    simclient::Message reply;
    int status = velkactl::send_request(inv, chan->get(), velkactl::kHwkeyService, identity,
                                        velkactl::hwkey_get_request(key_id), {}, &reply);
    if (status != velkactl::kExitOk) {
        return status;
    }
    if (reply.data.size() < 20) {
        return velkactl::failure(
            inv, "short reply from the key service: " + velkactl::to_hex(reply.data));
    }
    uint32_t key_status = *velkactl::read_u32(reply.data, 8);
    if (key_status != 0) {
        return velkactl::failure(
            inv, "the key service answered status " + velkactl::describe_hwkey_status(key_status));
    }
    handle->assign(reply.data.begin() + 20, reply.data.end());
    return velkactl::kExitOk;
}

int run_aes(Invocation &inv, uint32_t mode, bool encrypt) {
    AesOptions o;
    o.mode = mode;
    o.encrypt = encrypt;
    int status = parse(inv, &o);
    if (status != velkactl::kExitOk) {
        return status;
    }
    std::unique_ptr<simclient::Client> client = velkactl::join_as(inv, o.identity);
    if (!client) {
        return velkactl::kExitFailed;
    }
    velkactl::Channel key_chan;
    Bytes key_item;
    if (o.handle_slot) {
        status = obtain_handle(inv, *client, o.identity, *o.handle_slot, &key_chan, &key_item);
        if (status != velkactl::kExitOk) {
            return status;
        }
    } else {
        key_item = o.key ? *o.key : *o.handle;
    }

    hwaes_client::Request r(mode, encrypt, o.key ? HWAES_KEY_IN_REQUEST : HWAES_KEY_BY_HANDLE);
    r.put(hwaes_client::kKey, key_item);
    r.put(hwaes_client::kIv, o.iv);
    if (!o.aad.empty()) {
        r.put(hwaes_client::kAad, o.aad);
    }
    simclient::SharedMemory shm;
    std::vector<handle_t> handles;
    size_t text_len = o.text.size();
    if (o.in_file) {
        Bytes data;
        if (!velkactl::read_file(*o.in_file, &data) || data.empty()) {
            return velkactl::failure(inv, "can't read " + *o.in_file);
        }
        text_len = data.size();
        size_t size = (data.size() + kPage - 1) / kPage * kPage;
        int rc = simclient::share_memory(size, true, &shm);
        if (rc != 0) {
            return velkactl::failure(inv, "can't share memory: " + velkactl::describe_status(rc));
        }
        std::copy(data.begin(), data.end(), shm.data);
        uint32_t index = r.add_shm(size, true);
        r.in_shm(hwaes_client::kTextIn, index, 0, text_len);
        r.in_shm(hwaes_client::kTextOut, index, 0, text_len);  // in place
        handles.push_back(shm.handle);
    } else {
        r.put(hwaes_client::kTextIn, o.text);
    }
    if (!encrypt && mode == HWAES_MODE_GCM) {
        r.put(hwaes_client::kTagIn, o.tag);
    }
    if (!o.in_file) {
        r.want(hwaes_client::kTextOut, text_len);
    }
    if (encrypt && mode == HWAES_MODE_GCM) {
        r.want(hwaes_client::kTagOut, o.tag_len);
    }

    int result = velkactl::kExitFailed;
    velkactl::Channel chan = velkactl::connect_port(inv, *client, o.identity, kHwaes.port);
    simclient::Message reply;
    hwaes_client::Reply decoded;
    if (!chan.is_open() || velkactl::send_request(inv, chan.get(), kHwaes, o.identity, r.build(),
                                                  handles, &reply) != velkactl::kExitOk) {
        // The error line is out.
    } else if (!hwaes_client::parse_reply(reply.data, r, &decoded)) {
        velkactl::failure(inv, "short reply: " + velkactl::to_hex(reply.data));
    } else {
        inv.out << "status: " << describe(decoded.status) << "\n";
        result = decoded.status == HWAES_STATUS_OK ? velkactl::kExitOk : velkactl::kExitFailed;
        if (result == velkactl::kExitOk) {
            const uint8_t *text = o.in_file ? shm.data : decoded.text_out.data();
            if (o.out_file) {
                if (!velkactl::write_file(*o.out_file, text, text_len)) {
                    result = velkactl::failure(inv, "can't write " + *o.out_file);
                }
            } else {
                inv.out << "text: " << velkactl::to_hex(text, text_len) << "\n";
            }
            if (!decoded.tag_out.empty()) {
                inv.out << "tag: " << velkactl::to_hex(decoded.tag_out) << "\n";
            }
        }
    }
    if (shm.handle != NO_HANDLE) {
        simclient::release(&shm);
    }
    return result;
}

// The first word is the direction.
int run_mode(Invocation &inv, uint32_t mode) {
    if (inv.args.empty() || (inv.args[0] != "encrypt" && inv.args[0] != "decrypt")) {
        return velkactl::usage_error(inv, "say encrypt or decrypt first");
    }
    bool encrypt = inv.args[0] == "encrypt";
    inv.args.erase(inv.args.begin());
    return run_aes(inv, mode, encrypt);
}

int run_cbc(Invocation &inv) {
    return run_mode(inv, HWAES_MODE_CBC);
}

int run_gcm(Invocation &inv) {
    return run_mode(inv, HWAES_MODE_GCM);
}

#define HWAES_HELP                                                                             \
    "\n"                                                                                       \
    "Asks the AES service, as client identity ID, to encrypt or decrypt with a key in hex,\n"  \
    "an opaque handle in hex, or the handle of key slot KEY_ID, which velkactl reads on the\n" \
    "key service first and holds while the request runs (a handle lives as long as the\n"      \
    "key-service channel that obtained it). The data is HEX in the request, or the contents\n" \
    "of PATH in shared memory, processed in place; the result is printed in hex or written\n"  \
    "to --out-file. Prints the status by name; fails unless it is OK."

const velkactl::Subcommand kHwaesCommands[] = {
    {"cbc", "AES-CBC, no padding",
     "usage: velkactl hwaes cbc encrypt|decrypt --as ID\n"
     "       (--key HEX | --handle HEX | --handle-slot KEY_ID) --iv HEX\n"
     "       (HEX | --in-file PATH [--out-file PATH])\n" HWAES_HELP,
     run_cbc},
    {"gcm", "AES-GCM: encryption prints the tag, decryption checks --tag",
     "usage: velkactl hwaes gcm encrypt|decrypt --as ID\n"
     "       (--key HEX | --handle HEX | --handle-slot KEY_ID) --iv HEX [--aad HEX]\n"
     "       [--tag-len N (encrypt, default 16) | --tag HEX (decrypt)]\n"
     "       (HEX | --in-file PATH [--out-file PATH])\n" HWAES_HELP,
     run_gcm},
};

}  // namespace

VELKACTL_COMMAND_GROUP(hwaes, "hwaes", "the AES service: CBC and GCM", kHwaesCommands);
