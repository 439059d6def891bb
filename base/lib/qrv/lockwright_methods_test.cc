// The key-management client's 23 methods against a chip port played in the fake kernel:
// each sends its own command with app 2 and the reply capacity its call asks for, carries
// its request's exact encoding, parses the reply into the caller's message, and keeps to
// the 3072-byte request limit; the method table for tools agrees with the methods.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/lib/qrv/lockwright_client.h"
#include "base/lib/qrv/lockwright_methods.h"
#include "base/lib/qrv/mirrak_proxy.h"
#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/lockwright/lockwright_types.pb.h"
#include "tests/qrv/qrv_port_fake.h"

namespace fk = fake_kernel;
namespace lw = mirrak::app::lockwright;
using google::protobuf::MessageLite;

namespace {

using qrv_test::reply_msg;
using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;

Bytes encoding(const MessageLite &m) {
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// One method: its name, its command, how to call it directly and a small filled request.
struct MethodRow {
    const char *name;
    uint32_t command;
    std::function<std::unique_ptr<MessageLite>()> make_request;
    std::function<uint32_t(LockwrightClient &, const MessageLite &, MessageLite *)> call;
};

template <typename Request, typename Fill>
MethodRow row(const char *name, uint32_t command,
              uint32_t (LockwrightClient::*method)(const Request &, MessageLite *), Fill fill) {
    return {name, command,
            [fill] {
                auto r = std::make_unique<Request>();
                fill(*r);
                return std::unique_ptr<MessageLite>(std::move(r));
            },
            [method](LockwrightClient &c, const MessageLite &r, MessageLite *reply) {
                return (c.*method)(static_cast<const Request &>(r), reply);
            }};
}

using C = LockwrightClient;

// clang-format off
const MethodRow method_rows[] = {
    row("GenerateKey", 1, &C::GenerateKey, [](lw::GenerateKeyRequest &r) { r.set_field_2(2); }),
    row("GetKeyCharacteristics", 2, &C::GetKeyCharacteristics,
        [](lw::GetKeyCharacteristicsRequest &r) { r.mutable_field_1()->set_field_1("b"); }),
    row("ImportKey", 3, &C::ImportKey, [](lw::ImportKeyRequest &r) { r.mutable_field_3()->set_field_1(3); }),
    row("ExportKey", 4, &C::ExportKey, [](lw::ExportKeyRequest &r) { r.set_field_1(-4); }),
    row("StartAttestKey", 5, &C::StartAttestKey, [](lw::StartAttestKeyRequest &r) { r.set_field_3(5); }),
    row("UpgradeKey", 6, &C::UpgradeKey, [](lw::UpgradeKeyRequest &r) { r.mutable_field_2(); }),
    // An empty KeyBlob is still written: 0x0a 0x00.
    row("DeleteKey", 7, &C::DeleteKey, [](lw::DeleteKeyRequest &r) { r.mutable_field_1(); }),
    row("BeginOperation", 10, &C::BeginOperation, [](lw::BeginOperationRequest &r) { r.mutable_field_4(); }),
    row("UpdateOperation", 11, &C::UpdateOperation, [](lw::UpdateOperationRequest &r) { r.set_field_3("u"); }),
    row("FinishOperation", 12, &C::FinishOperation, [](lw::FinishOperationRequest &r) { r.mutable_field_6(); }),
    // Empty: no payload at all.
    row("AbortOperation", 13, &C::AbortOperation, [](lw::AbortOperationRequest &) {}),
    row("ImportWrappedKey", 14, &C::ImportWrappedKey, [](lw::ImportWrappedKeyRequest &r) { r.set_field_10(14); }),
    row("ProvisionPresharedSecret", 25, &C::ProvisionPresharedSecret,
        [](lw::ProvisionPresharedSecretRequest &r) { r.set_kak(std::string(32, 'k')); }),
    row("ContinueAttestKey", 26, &C::ContinueAttestKey,
        [](lw::ContinueAttestKeyRequest &r) { r.mutable_field_1()->set_field_1(26); }),
    row("FinishAttestKey", 27, &C::FinishAttestKey, [](lw::FinishAttestKeyRequest &r) { r.mutable_field_3(); }),
    row("DeviceLocked", 29, &C::DeviceLocked, [](lw::DeviceLockedRequest &r) { r.set_field_1(true); }),
    row("IdentityStartAttestKey", 32, &C::IdentityStartAttestKey,
        [](lw::IdentityStartAttestKeyRequest &r) { r.set_field_8(true); }),
    row("IdentityFinishAttestKey", 33, &C::IdentityFinishAttestKey,
        [](lw::IdentityFinishAttestKeyRequest &r) { r.mutable_field_3(); }),
    row("SarvenStartChannel", 35, &C::SarvenStartChannel,
        [](lw::SarvenStartChannelRequest &r) { r.mutable_field_1()->set_field_1("s"); }),
    row("SarvenStoreSecret", 36, &C::SarvenStoreSecret,
        [](lw::SarvenStoreSecretRequest &r) { r.mutable_field_2()->set_field_3("t"); }),
    row("SarvenReleaseSecret", 37, &C::SarvenReleaseSecret,
        [](lw::SarvenReleaseSecretRequest &r) { r.mutable_field_1()->set_field_2("r"); }),
    row("GenerateTeshKey", 39, &C::GenerateTeshKey, [](lw::GenerateTeshKeyRequest &r) { r.mutable_field_2(); }),
    row("GenerateTeshCsr", 40, &C::GenerateTeshCsr,
        [](lw::GenerateTeshCsrRequest &r) { r.mutable_field_2()->add_field_1(); }),
};
// clang-format on

// request padded to exactly len bytes with one field the schema does not define (number 15,
// bytes), which the message retains and writes.
void pad_to(MessageLite *request, size_t len) {
    Bytes wire = encoding(*request);
    size_t room = len - wire.size() - 3;  // tag 0x7a and a two-byte length
    wire.push_back(0x7a);
    wire.push_back((uint8_t)(0x80 | (room & 0x7f)));
    wire.push_back((uint8_t)(room >> 7));
    wire.resize(len, 0x70);
    ASSERT_TRUE(request->ParseFromArray(wire.data(), (int)wire.size()));
    ASSERT_EQ(request->ByteSizeLong(), len);
}

class LockwrightMethodsTest : public qrv_test::ChipPortTest {
protected:
    LockwrightClient lw_ = {&proxy_, LOCKWRIGHT_APP_ID};
};

// A method that sends another command, another app, the wrong reply capacity, or anything
// but its request's encoding; or that drops the reply, parses it only into its own type or
// takes a reply that does not parse.
TEST_F(LockwrightMethodsTest, EachMethodSendsItsCommandAndRequest) {
    lw::KeyBlob blob_reply;
    blob_reply.set_field_1("reply");
    for (const MethodRow &m : method_rows) {
        SCOPED_TRACE(m.name);
        std::unique_ptr<MessageLite> request = m.make_request();
        chip_.script(
            {reply_msg(0, 0, encoding(blob_reply)), reply_msg(0, 0, {}), reply_msg(0, 0, {0x20})});

        lw::KeyBlob reply;
        EXPECT_EQ(m.call(lw_, *request, &reply), 0u);
        EXPECT_EQ(reply.field_1(), "reply");
        EXPECT_EQ(m.call(lw_, *request, nullptr), 0u);
        // A reply that ends inside a field.
        EXPECT_EQ(m.call(lw_, *request, &reply), QRV_STATUS_CODEC_FAILED);

        ASSERT_EQ(chip_.requests.size(), 3u);
        EXPECT_EQ(chip_.requests[0], concat(u32s({0, 2, m.command, 2048}), encoding(*request)));
        EXPECT_EQ(chip_.requests[1], concat(u32s({0, 2, m.command, 0}), encoding(*request)));
    }
}

// The edge cases of two commands, byte for byte: DeleteKey with an empty KeyBlob, and
// AbortOperation, empty and without a reply message.
TEST_F(LockwrightMethodsTest, EmptyNestedMessageAndEmptyRequest) {
    chip_.script({reply_msg(0, 0, {}), reply_msg(0, 0, {})});
    lw::DeleteKeyRequest del;
    del.mutable_field_1();
    lw::KeyBlob reply;
    EXPECT_EQ(lw_.DeleteKey(del, &reply), 0u);
    EXPECT_EQ(lw_.AbortOperation(lw::AbortOperationRequest(), nullptr), 0u);
    ASSERT_EQ(chip_.requests.size(), 2u);
    EXPECT_EQ(chip_.requests[0], concat(u32s({0, 2, 7, 2048}), {0x0a, 0x00}));
    EXPECT_EQ(chip_.requests[1], u32s({0, 2, 13, 0}));
}

// An off-by-one in the request limit of any method, or an oversized request that is sent.
TEST_F(LockwrightMethodsTest, RequestOf3072BytesIsSentAnd3073Refused) {
    for (const MethodRow &m : method_rows) {
        SCOPED_TRACE(m.name);
        for (size_t len : {3072u, 3073u}) {
            std::unique_ptr<MessageLite> request = m.make_request();
            pad_to(request.get(), len);
            chip_.script({reply_msg(0, 0, {})});
            bool fits = len <= 3072;
            EXPECT_EQ(m.call(lw_, *request, nullptr), fits ? 0u : QRV_STATUS_TOO_LARGE) << len;
            ASSERT_EQ(chip_.requests.size(), fits ? 1u : 0u) << len;
            if (fits) {
                EXPECT_EQ(chip_.requests[0].size(), 16 + len);
            }
        }
    }
}

// A method table for tools that names a method with another command or request type, that
// lacks one, or that calls another method than it names; and one that sends a request of
// the wrong type.
TEST_F(LockwrightMethodsTest, MethodTableMatchesTheMethods) {
    ASSERT_EQ(lockwright_method_count(), std::size(method_rows));
    std::set<uint32_t> commands;
    for (const MethodRow &m : method_rows) {
        SCOPED_TRACE(m.name);
        commands.insert(m.command);
        const lockwright_method *t = lockwright_method_named(m.name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->command, m.command);
        EXPECT_EQ(lockwright_method_for_command(m.command), t);
        std::unique_ptr<MessageLite> request = m.make_request();
        EXPECT_EQ(t->request_type().GetTypeName(), request->GetTypeName());

        chip_.script({reply_msg(0, 0, {}), reply_msg(0, 0, {})});
        EXPECT_EQ(t->call(&lw_, *request, nullptr), 0u);
        // A KeyBlob is no method's request type.
        EXPECT_EQ(t->call(&lw_, lw::KeyBlob(), nullptr), QRV_STATUS_CODEC_FAILED);
        ASSERT_EQ(chip_.requests.size(), 1u);
        EXPECT_EQ(chip_.requests[0], concat(u32s({0, 2, m.command, 0}), encoding(*request)));
    }
    EXPECT_EQ(commands.size(), 23u);
    // The commands without a request type have no method.
    for (uint32_t c : {0, 8, 9, 15, 20, 24, 28, 30, 31, 34, 38, 41}) {
        EXPECT_EQ(lockwright_method_for_command(c), nullptr) << c;
    }
    EXPECT_EQ(lockwright_method_named("GetState"), nullptr);
}

}  // namespace
