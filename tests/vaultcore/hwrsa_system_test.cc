// The RSA service on a booted simulated device, through velkactl's hwrsa commands: an
// encryption that BoringSSL decrypts, a verification that passes and one of s + n that
// fails, and a client that the port's access list does not hold.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwrsa/hwrsa_msg.h"
#include "sim/client/test_device.h"
#include "tests/common/board_identities.h"
#include "tests/common/rsa_reference.h"
#include "tests/common/vaultcore_board.h"
#include "tests/common/velkactl_in_process.h"
#include "tools/velkactl/decode.h"

using nlohmann::json;

namespace {

using velka_test::Bytes;

// vaultcore with its engine regions and the anchor-core peer; the two clients of the RSA
// port and client 2, which is not on its list.
json board() {
    simclient::BoardBuilder b("hwrsa-test");
    b.client("client-16", velka_test::uuid_hex(client16_uuid))
        .client("client-17", velka_test::uuid_hex(client17_uuid))
        .client("client-2", velka_test::uuid_hex(client2_uuid));
    velka_test::add_vaultcore(b);
    return b.build();
}

// The value after "label: " on its line of out, or empty.
std::string field(const std::string &out, const std::string &label) {
    size_t at = out.find(label + ": ");
    if (at == std::string::npos) {
        return "";
    }
    at += label.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}

std::string pem_file(const velka_test::RsaKey &key, const std::string &dir) {
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.pkey.get());
    const uint8_t *data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio.get(), &data, &len);
    std::string path = dir + "/pub.pem";
    std::ofstream(path) << std::string((const char *)data, len);
    return path;
}

// Catches a service that is not registered or not wired to the engine, an access list
// that admits the wrong clients, and velkactl's decoding of either command.
TEST(HwrsaSystem, VelkactlEncryptsAndVerifiesAsTheListedClients) {
    simclient::TestDevice dev(board());
    const velka_test::RsaKey &key = velka_test::rsa_key(2048, 65537);
    std::string pem = pem_file(key, dev.run_dir());
    std::string out;

    ASSERT_EQ(velka_test::velkactl_in_process(
                  dev.run_dir(),
                  {"hwrsa", "encrypt", "--as", "client-16", "--key", pem, "48656c6c6f"}, &out),
              0)
        << out;
    EXPECT_EQ(field(out, "status"), "OK (0)");
    std::optional<Bytes> ct = velkactl::parse_hex(field(out, "ciphertext"));
    ASSERT_TRUE(ct) << out;
    EXPECT_EQ(ct->size(), 256u);
    EXPECT_EQ(velka_test::ref_oaep_decrypt(key, *ct), Bytes({'H', 'e', 'l', 'l', 'o'}));

    velka_test::SignedPlusN signed_hash = velka_test::signed_plus_modulus(key);
    std::vector<std::string> verify = {"hwrsa",      "verify",
                                       "--as",       "client-17",
                                       "--modulus",  simclient::hex(key.n),
                                       "--hash",     simclient::hex(signed_hash.hash),
                                       "--signature"};
    verify.push_back(simclient::hex(signed_hash.sig));
    EXPECT_EQ(velka_test::velkactl_in_process(dev.run_dir(), verify, &out), 0) << out;
    EXPECT_EQ(field(out, "status"), "OK (0)");
    verify.back() = simclient::hex(signed_hash.sig_plus_n);
    EXPECT_EQ(velka_test::velkactl_in_process(dev.run_dir(), verify, &out), 1) << out;
    EXPECT_EQ(field(out, "status"), "ERR_INVALID (-7)");

    EXPECT_EQ(
        velka_test::velkactl_in_process(
            dev.run_dir(), {"hwrsa", "encrypt", "--as", "client-2", "--key", pem, "00"}, &out),
        1)
        << out;
    // The port closes the channel at once, before reading: on velkactl's send or its wait.
    EXPECT_EQ(out,
              "velkactl: com.corvale.velka.hwrsa refused identity 'client-2' (the identity may "
              "not be on the port's access list)\n");
    EXPECT_EQ(field(out, "status"), "") << "a reply to a client not on the list";
}

}  // namespace
