/*
 * Turns RSA operations into a header of descriptors followed by packed input bytes, and turns
 * replies and BoringSSL keys back into plain values. Both request builders go through pack_inputs,
 * whose list order decides which descriptor each input gets. The header stays editable until
 * Request::build joins it to the data.
 */
#include "tools/hwrsa_client/hwrsa_request.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace hwrsa_client {
namespace {

// The inputs one after the other from the end of the header, in descriptor order.
Request pack_inputs(uint32_t cmd, uint32_t e, const std::vector<const Bytes *> &inputs) {
    Request r;
    r.header.cmd = cmd;
    r.header.e_in = e;
    // Offsets count from the start of the message, header included. With inputs of 10 and 256
    // bytes, the second descriptor's offset is HWRSA_INPUTS_START + 10.
    uint64_t pos = HWRSA_INPUTS_START;
    for (size_t i = 0; i < inputs.size(); i++) {
        r.header.desc[i] = {pos, inputs[i]->size()};
        r.data.insert(r.data.end(), inputs[i]->begin(), inputs[i]->end());
        pos += inputs[i]->size();
    }
    return r;
}

}  // namespace

Bytes Request::build() const {
    Bytes msg(sizeof(header));
    memcpy(msg.data(), &header, sizeof(header));
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
}

Request encrypt_request(uint32_t e, const Bytes &n, const Bytes &pt,
                        std::optional<uint64_t> ct_len) {
    Request r = pack_inputs(HWRSA_CMD_ENCRYPT, e, {&pt, &n});
    // Unlike the two inputs, this offset is a place in the reply, so no bytes are added to data
    // for it.
    r.header.desc[2] = {HWRSA_CT_OUT_OFFSET, ct_len.value_or(n.size())};
    return r;
}

Request verify_request(uint32_t e, const Bytes &n, const Bytes &hash, const Bytes &sig) {
    return pack_inputs(HWRSA_CMD_VERIFY, e, {&n, &hash, &sig});
}

bool parse_reply(const Bytes &reply, Reply *out) {
    hwrsa_reply_header hdr;
    if (reply.size() < sizeof(hdr)) {
        return false;
    }
    memcpy(&hdr, reply.data(), sizeof(hdr));
    out->cmd = hdr.cmd;
    out->status = hdr.status;
    out->ciphertext.assign(reply.begin() + sizeof(hdr), reply.end());
    return true;
}

bool public_numbers(const RSA *rsa, Bytes *n, uint32_t *e) {
    const BIGNUM *bn_e = RSA_get0_e(rsa);
    // Checked first so that the word read below fits in 32 bits without truncation.
    if (bn_e == nullptr || BN_num_bits(bn_e) > 32) {
        return false;
    }
    *e = (uint32_t)BN_get_word(bn_e);
    // The modulus is left-padded with zeros to this fixed size, so its length always equals the
    // key size in bytes.
    n->assign(RSA_size(rsa), 0);
    return BN_bn2bin_padded(n->data(), n->size(), RSA_get0_n(rsa));
}

bool public_numbers_from_pem(const std::string &pem, Bytes *n, uint32_t *e) {
    // The BIO reads pem's memory without copying it, so pem must outlive it.
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    bssl::UniquePtr<EVP_PKEY> pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<RSA> rsa(pkey ? EVP_PKEY_get1_RSA(pkey.get()) : nullptr);
    if (!rsa) {
        // The first attempt has consumed the text, so the second format needs a fresh BIO over the
        // same bytes.
        bio.reset(BIO_new_mem_buf(pem.data(), (int)pem.size()));
        rsa.reset(PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr));
    }
    return rsa && public_numbers(rsa.get(), n, e);
}

}  // namespace hwrsa_client
