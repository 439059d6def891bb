// The security chip's message classes against the wire bytes the chip expects. Expected
// encodings come from `protoc --encode` of the same .proto files (message_vectors.txt,
// turned into message_vectors.inc at build time); each row here says how its message is
// filled, or which bytes it is parsed from.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/lib/qrv/proto/message_types.h"
#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/lockwright/lockwright_types.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"
#include "tests/common/bytes.h"

namespace {

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;
using google::protobuf::MessageLite;
using velka_test::hex;

struct Vector {
    const char *name;
    const char *type;
    const char *hex;
};

const Vector vectors[] = {
#include "message_vectors.inc"
};

using Maker = std::function<std::unique_ptr<MessageLite>()>;

// A new M filled by fill.
template <typename M, typename F>
Maker filled(F fill) {
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return std::unique_ptr<MessageLite>(std::move(m));
    };
}

// A new M parsed from the wire bytes given in hex.
template <typename M>
Maker parsed(std::string wire) {
    return filled<M>([wire](M &m) {
        velka_test::Bytes b = hex(wire);
        EXPECT_TRUE(m.ParseFromArray(b.data(), (int)b.size())) << wire;
    });
}

std::string to_string(const velka_test::Bytes &b) {
    return std::string(b.begin(), b.end());
}

std::string kak32() {
    std::string k;
    for (int i = 0; i < 32; i++) {
        k.push_back((char)i);
    }
    return k;
}

struct Row {
    const char *name;  // the vector that holds the expected bytes
    Maker make;
};

// clang-format off
const Row rows[] = {
    // Verified-boot app.
    {"getstate_req_default", filled<zhc::GetStateRequest>([](auto &) {})},
    {"getstate_req_true", filled<zhc::GetStateRequest>([](auto &m) { m.set_field_1(true); })},
    {"getstate_resp_bool_from_2", parsed<zhc::GetStateResponse>("1802")},
    {"getstate_resp_bool_long_varint", parsed<zhc::GetStateResponse>("188001")},
    {"getstate_resp_bool_zero", parsed<zhc::GetStateResponse>("1800")},
    {"getstate_resp_wrong_wire_type", parsed<zhc::GetStateResponse>("1a00")},
    {"getstate_resp_field4_max", filled<zhc::GetStateResponse>([](auto &m) { m.set_field_4(0xffffffffu); })},
    {"getstate_resp_fill_order", filled<zhc::GetStateResponse>([](auto &m) {
         m.set_field_6(true);
         m.set_field_5("\x05");
         m.set_field_4(4);
         m.set_production_status(true);
         m.set_field_2(true);
         m.set_field_1(1);
     })},
    {"getstate_resp_other_wire_types",
     parsed<zhc::GetStateResponse>("390102030405060708" "2001" "3d01020304" "43080144")},

    // Key-management app: provisioning the key-agreement key.
    {"pps_req_kak", filled<lw::ProvisionPresharedSecretRequest>([](auto &m) { m.set_kak(kak32()); })},
    {"pps_req_kak_flag", filled<lw::ProvisionPresharedSecretRequest>([](auto &m) {
         m.set_field_2(true);
         m.set_kak(kak32());
     })},
    {"pps_resp_minus_one", parsed<lw::ProvisionPresharedSecretResponse>("08ffffffffffffffffff01")},
    {"pps_resp_long_varint", parsed<lw::ProvisionPresharedSecretResponse>("088580808010")},
    {"pps_resp_unknown_field", parsed<lw::ProvisionPresharedSecretResponse>("38050801")},

    // Shared types.
    {"key_parameter_all", filled<lw::KeyParameter>([](auto &m) {
         m.set_field_1(1);
         m.set_field_2(2);
         m.set_field_3(300);
         m.set_field_4("\xab");
     })},
    {"key_parameter_int32_minus_one", filled<lw::KeyParameter>([](auto &m) { m.set_field_1(-1); })},
    {"key_parameter_uint32_max", filled<lw::KeyParameter>([](auto &m) { m.set_field_2(0xffffffffu); })},
    {"key_parameters_two", filled<lw::KeyParameters>([](auto &m) {
         m.add_field_1()->set_field_1(1);
         m.add_field_1();
     })},
    {"key_parameters_interleaved", parsed<lw::KeyParameters>("0a020801" "1805" "0a021007")},
    {"key_parameters_merge", filled<lw::KeyParameters>([](auto &m) {
         m.add_field_1()->set_field_1(1);
         m.add_field_1()->set_field_1(2);
         lw::KeyParameters more;
         more.add_field_1()->set_field_1(3);
         m.MergeFrom(more);
     })},
    {"auth_token_gap", parsed<lw::HardwareAuthToken>("20053801")},
    {"auth_token_all", filled<lw::HardwareAuthToken>([](auto &m) {
         m.set_field_7(7);
         m.set_field_6("\x06");
         m.set_field_5(5);
         m.set_field_3(3);
         m.set_field_2(2);
         m.set_field_1(1);
     })},
    {"auth_token_field7_max", filled<lw::HardwareAuthToken>([](auto &m) { m.set_field_7(0xffffffffu); })},
    {"verification_token_empty_params", filled<lw::VerificationToken>([](auto &m) { m.mutable_field_3(); })},
    {"verification_token_params_one_empty",
     filled<lw::VerificationToken>([](auto &m) { m.mutable_field_3()->add_field_1(); })},
    {"verification_token_cleared", filled<lw::VerificationToken>([](auto &m) {
         m.mutable_field_3()->add_field_1();
         m.set_field_4(4);
         m.Clear();
     })},
    {"verification_token_params_twice", parsed<lw::VerificationToken>("1a020a00" "1a020a00")},
    {"verification_token_minus_two", filled<lw::VerificationToken>([](auto &m) { m.set_field_4(-2); })},
    // Numbers and bytes are taken over when set in the source, the nested list appends, the
    // source's retained bytes follow the target's.
    {"verification_token_merge", filled<lw::VerificationToken>([](auto &m) {
         m.set_field_1(1);
         m.set_field_4(-2);
         m.set_field_5("a");
         m.mutable_field_3()->add_field_1()->set_field_1(1);
         lw::VerificationToken from;
         velka_test::Bytes b = hex("1007" "1a040a021002" "2a0162" "3805");
         ASSERT_TRUE(from.ParseFromArray(b.data(), (int)b.size()));
         m.MergeFrom(from);
     })},
    {"operation_handle_max", filled<lw::OperationHandle>([](auto &m) { m.set_field_1(UINT64_MAX); })},
    {"rsa_key_65537", filled<lw::RSAKey>([](auto &m) { m.set_field_1(65537); })},
    {"rsa_key_long_varint", parsed<lw::RSAKey>("088580808010")},
    {"keys_to_sign_one", filled<lw::KeysToSign>([](auto &m) { m.add_field_1()->set_field_1("\x01"); })},

    // Key lifecycle requests.
    {"delete_key_empty_blob", filled<lw::DeleteKeyRequest>([](auto &m) { m.mutable_field_1(); })},
    {"delete_key_blob",
     filled<lw::DeleteKeyRequest>([](auto &m) { m.mutable_field_1()->set_field_1("\x01\x02\x03"); })},
    {"export_key_minus_one", filled<lw::ExportKeyRequest>([](auto &m) { m.set_field_1(-1); })},
    {"start_attest_uint32_max", filled<lw::StartAttestKeyRequest>([](auto &m) { m.set_field_3(0xffffffffu); })},
    {"start_attest_int32_minus_one", filled<lw::StartAttestKeyRequest>([](auto &m) { m.set_field_4(-1); })},
    {"start_attest_all", filled<lw::StartAttestKeyRequest>([](auto &m) {
         m.mutable_field_8()->add_field_1();
         m.set_field_7("\x07");
         m.set_field_6("\x06");
         m.set_field_5("\x05");
         m.set_field_4(4);
         m.set_field_3(3);
         m.mutable_field_2();
         m.mutable_field_1();
     })},
    {"generate_key_two_to_63", filled<lw::GenerateKeyRequest>([](auto &m) { m.set_field_2(1ull << 63); })},
    // Fields 2 to 4 are independent: setting one keeps the others.
    {"import_key_all", filled<lw::ImportKeyRequest>([](auto &m) {
         m.set_field_5(5);
         m.mutable_field_4()->set_field_1("\x04");
         m.mutable_field_3()->set_field_1(3);
         m.mutable_field_2()->set_field_1(2);
         m.mutable_field_1();
     })},
    {"continue_attest_gap", parsed<lw::ContinueAttestKeyRequest>("0a00" "1005" "1a00")},

    // Operation requests.
    {"begin_operation_blob", filled<lw::BeginOperationRequest>([](auto &m) {
         m.set_field_1(1);
         m.mutable_field_2();
     })},
    {"begin_operation_minus_one", filled<lw::BeginOperationRequest>([](auto &m) { m.set_field_1(-1); })},
    {"begin_operation_all_empty", filled<lw::BeginOperationRequest>([](auto &m) {
         m.set_field_1(2);
         m.mutable_field_2();
         m.mutable_field_3();
         m.mutable_field_4();
     })},
    {"begin_operation_long_varint", parsed<lw::BeginOperationRequest>("088580808010")},
    {"begin_operation_wrong_wire_type", parsed<lw::BeginOperationRequest>("0a00")},
    {"update_operation_tokens", filled<lw::UpdateOperationRequest>([](auto &m) {
         m.mutable_field_4();
         m.mutable_field_5();
     })},
    {"update_operation_bytes_twice", parsed<lw::UpdateOperationRequest>("1a0161" "1a0162")},
    {"finish_operation_tokens", filled<lw::FinishOperationRequest>([](auto &m) {
         m.set_field_4("\x04");
         m.mutable_field_5();
         m.mutable_field_6();
     })},
    {"abort_operation_258",
     filled<lw::AbortOperationRequest>([](auto &m) { m.mutable_field_1()->set_field_1(258); })},
    {"abort_operation_wrong_wire_type", parsed<lw::AbortOperationRequest>("0805")},
    {"abort_operation_twice_empty", parsed<lw::AbortOperationRequest>("0a020805" "0a00")},
    {"abort_operation_twice", parsed<lw::AbortOperationRequest>("0a020805" "0a020807")},
    {"import_wrapped_uint32_max",
     filled<lw::ImportWrappedKeyRequest>([](auto &m) { m.set_field_1(0xffffffffu); })},
    {"import_wrapped_field10", filled<lw::ImportWrappedKeyRequest>([](auto &m) { m.set_field_10(1); })},
    {"import_wrapped_all", filled<lw::ImportWrappedKeyRequest>([](auto &m) {
         m.set_field_10(10);
         m.set_field_9("\x09");
         m.mutable_field_8();
         m.set_field_7("\x07");
         m.set_field_6("\x06");
         m.set_field_5("\x05");
         m.set_field_4("\x04");
         m.set_field_3("\x03");
         m.mutable_field_2();
         m.set_field_1(1);
     })},
    {"device_locked_order", parsed<lw::DeviceLockedRequest>("1200" "0801")},
    {"device_locked_bool_from_2", parsed<lw::DeviceLockedRequest>("0802")},

    // Secret-channel, identity and provisioning requests.
    {"sarven_start_empty_key", filled<lw::SarvenStartChannelRequest>([](auto &m) { m.mutable_field_1(); })},
    {"sarven_start_wrong_wire_type", parsed<lw::SarvenStartChannelRequest>("0805")},
    {"sarven_store_secret_twice", parsed<lw::SarvenStoreSecretRequest>("12060a01611201" "62" "12030a0163")},
    {"identity_start_int32_minus_one",
     filled<lw::IdentityStartAttestKeyRequest>([](auto &m) { m.set_field_4(-1); })},
    {"identity_start_uint32_max",
     filled<lw::IdentityStartAttestKeyRequest>([](auto &m) { m.set_field_3(0xffffffffu); })},
    {"identity_finish_bool_ten_bytes", parsed<lw::IdentityFinishAttestKeyRequest>("1080808080808080808001")},
    {"tesh_key_empty_nested", filled<lw::GenerateTeshKeyRequest>([](auto &m) {
         m.set_field_1(true);
         m.mutable_field_2();
         m.mutable_field_3();
     })},
    {"tesh_key_wrong_wire_type", parsed<lw::GenerateTeshKeyRequest>("0a00")},
    {"tesh_csr_one_maced_key", filled<lw::GenerateTeshCsrRequest>([](auto &m) {
         m.mutable_field_2()->add_field_1()->set_field_1("\x01");
     })},
    {"tesh_csr_order", parsed<lw::GenerateTeshCsrRequest>("1a026162" "0801")},
};
// clang-format on

const Vector *vector_named(const std::string &name) {
    for (const Vector &v : vectors) {
        if (name == v.name) {
            return &v;
        }
    }
    return nullptr;
}

std::string serialised(const MessageLite &m) {
    std::string out;
    EXPECT_TRUE(m.SerializeToString(&out));
    return out;
}

// Wrong field numbers, types, sign handling, presence or field order: each message writes
// exactly the bytes protoc writes for the same content, and its size says so too; parsing
// those bytes into a new message and writing it again gives them back.
TEST(QrvMessageEncoding, EveryRowWritesProtocBytesAndParsesBack) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Vector *v = vector_named(row.name);
        ASSERT_NE(v, nullptr) << "no vector for this row";
        std::unique_ptr<MessageLite> m = row.make();
        EXPECT_EQ(m->GetTypeName(), v->type);
        std::string want = to_string(hex(v->hex));
        EXPECT_EQ(m->ByteSizeLong(), want.size());
        EXPECT_EQ(serialised(*m), want);

        std::unique_ptr<MessageLite> back(m->New());
        ASSERT_TRUE(back->ParseFromString(want));
        EXPECT_EQ(serialised(*back), want);
    }
}

// A vector that no row fills checks nothing.
TEST(QrvMessageEncoding, EveryVectorHasARow) {
    std::set<std::string> names;
    for (const Row &row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
    }
    for (const Vector &v : vectors) {
        EXPECT_EQ(names.count(v.name), 1u) << v.name;
    }
}

// A parser that accepts broken input would hand the caller a message the chip never sent.
TEST(QrvMessageEncoding, MalformedInputFailsToParse) {
    struct Case {
        const char *type;
        const char *wire;
        const char *why;
    };
    const Case cases[] = {
        {"mirrak.app.zhc.GetStateResponse", "2080", "ends inside a varint"},
        {"mirrak.app.zhc.GetStateResponse", "2a0301", "ends inside a length-delimited value"},
        {"mirrak.app.zhc.GetStateResponse", "08ffffffffffffffffffff01", "varint of eleven bytes"},
        {"mirrak.app.zhc.GetStateResponse", "0001", "tag 0"},
        {"mirrak.app.zhc.GetStateResponse", "0c", "end of group outside a group"},
        {"mirrak.app.zhc.GetStateResponse", "0e00", "wire type 6"},
        {"mirrak.app.zhc.GetStateResponse", "0f00", "wire type 7"},
        {"mirrak.app.zhc.GetStateResponse", "43", "group without its end"},
        {"mirrak.app.lockwright.KeyParameters", "0a030801", "element longer than the input"},
        {"mirrak.app.lockwright.KeyParameters", "0a020f00", "a failure inside an element"},
        {"mirrak.app.lockwright.DeleteKeyRequest", "0a020a05", "nested length past its record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const MessageLite *type = qrv_message_type_named(c.type);
        ASSERT_NE(type, nullptr);
        std::unique_ptr<MessageLite> m(type->New());
        EXPECT_FALSE(m->ParseFromString(to_string(hex(c.wire))));
    }
}

// Merging a message into itself is the runtime's fatal check; compiled out, it would
// double lists and retained bytes instead of stopping the program.
TEST(QrvMessageEncodingDeathTest, MergeIntoItselfStops) {
    lw::KeyParameters m;
    m.add_field_1();
    // The runtime throws from its fatal log; nothing catches it in the program.
    EXPECT_DEATH([&]() noexcept { m.MergeFrom(m); }(), "CHECK failed: \\(&from\\) != \\(_this\\)");
}

// Each type's fields as the chip's schema gives them, number:kind, where kind is b (bool),
// i32, u32, u64, bytes, msg (one nested message) or list (repeated nested message).
const std::pair<const char *, const char *> field_tables[] = {
    {"zhc.GetStateRequest", "1:b"},
    {"zhc.GetStateResponse", "1:u64 2:b 3:b 4:u32 5:bytes 6:b"},
    {"lockwright.ProvisionPresharedSecretRequest", "1:bytes 2:b"},
    {"lockwright.ProvisionPresharedSecretResponse", "1:i32 2:i32 3:i32 4:bytes"},
    {"lockwright.GenerateKeyRequest", "1:msg 2:u64"},
    {"lockwright.GetKeyCharacteristicsRequest", "1:msg 2:bytes 3:bytes"},
    {"lockwright.ImportKeyRequest", "1:msg 2:msg 3:msg 4:msg 5:u64"},
    {"lockwright.ExportKeyRequest", "1:i32 2:msg 3:bytes 4:bytes"},
    {"lockwright.StartAttestKeyRequest", "1:msg 2:msg 3:u32 4:i32 5:bytes 6:bytes 7:bytes 8:msg"},
    {"lockwright.ContinueAttestKeyRequest", "1:msg 3:msg"},
    {"lockwright.FinishAttestKeyRequest", "1:msg 2:msg 3:msg"},
    {"lockwright.UpgradeKeyRequest", "1:msg 2:msg"},
    {"lockwright.DeleteKeyRequest", "1:msg"},
    {"lockwright.BeginOperationRequest", "1:i32 2:msg 3:msg 4:msg"},
    {"lockwright.UpdateOperationRequest", "1:msg 2:msg 3:bytes 4:msg 5:msg"},
    {"lockwright.FinishOperationRequest", "1:msg 2:msg 3:bytes 4:bytes 5:msg 6:msg"},
    {"lockwright.AbortOperationRequest", "1:msg"},
    {"lockwright.ImportWrappedKeyRequest",
     "1:u32 2:msg 3:bytes 4:bytes 5:bytes 6:bytes 7:bytes 8:msg 9:bytes 10:u64"},
    {"lockwright.DeviceLockedRequest", "1:b 2:msg"},
    {"lockwright.SarvenStartChannelRequest", "1:msg"},
    {"lockwright.SarvenStoreSecretRequest", "1:msg 2:msg"},
    {"lockwright.SarvenReleaseSecretRequest", "1:msg"},
    {"lockwright.IdentityStartAttestKeyRequest",
     "1:bytes 2:msg 3:u32 4:i32 5:bytes 6:bytes 7:u64 8:b 9:bytes"},
    {"lockwright.IdentityFinishAttestKeyRequest", "1:msg 2:b 3:msg"},
    {"lockwright.GenerateTeshKeyRequest", "1:b 2:msg 3:msg"},
    {"lockwright.GenerateTeshCsrRequest", "1:b 2:msg 3:bytes 4:bytes"},
    {"lockwright.KeyParameter", "1:i32 2:u32 3:u64 4:bytes"},
    {"lockwright.KeyParameters", "1:list"},
    {"lockwright.KeyBlob", "1:bytes"},
    {"lockwright.OperationHandle", "1:u64"},
    {"lockwright.HardwareAuthToken", "1:u64 2:u64 3:u64 5:u64 6:bytes 7:u32"},
    {"lockwright.VerificationToken", "1:u64 2:u64 3:msg 4:i32 5:bytes"},
    {"lockwright.RSAKey", "1:u32 2:bytes 3:bytes"},
    {"lockwright.ECKey", "1:u32 2:bytes 3:bytes 4:bytes"},
    {"lockwright.SymmetricKey", "1:bytes"},
    {"lockwright.SarvenKey", "1:bytes"},
    {"lockwright.SarvenSignature", "1:bytes 2:bytes"},
    {"lockwright.SarvenSecret", "1:bytes 2:bytes 3:bytes"},
    {"lockwright.MacedKey", "1:bytes"},
    {"lockwright.KeysToSign", "1:list"},
};

// A field record placed first on the wire: a defined field moves ahead of it when written
// back, a retained one stays behind it. No type defines number 15.
const std::string marker = to_string(hex("7801"));

// What `type` does with number n, found from the wire alone: write back records placed
// behind the marker and see whether they move ahead of it, how a varint is cut or extended
// and how two length-delimited records are kept.
std::string probe_kind(const MessageLite &type, int n) {
    const std::string varint_tag(1, (char)(n << 3));
    const std::string ld_tag(1, (char)(n << 3 | 2));
    auto rewrite = [&](const std::string &wire, std::string *out) {
        std::unique_ptr<MessageLite> m(type.New());
        bool ok = m->ParseFromString(marker + wire);
        *out = ok ? serialised(*m) : "";
        return ok;
    };
    std::string out;
    // 2^32 + 5: a bool writes 1, a 32-bit field keeps 5, a 64-bit field all of it.
    rewrite(varint_tag + to_string(hex("8580808010")), &out);
    if (out.rfind(marker, 0) != 0) {
        std::string value = out.substr(1, out.size() - 1 - marker.size());
        if (value == "\x01") {
            return "b";
        }
        if (value != "\x05") {
            return "u64";
        }
        // 2^32 - 1: an int32 reads -1 and writes it sign-extended.
        rewrite(varint_tag + to_string(hex("ffffffff0f")), &out);
        return out.size() == 1 + 10 + marker.size() ? "i32" : "u32";
    }
    // Two records, each holding the marker: bytes keep the later one, a nested message
    // merges both into one record, a list keeps two elements.
    const std::string record = ld_tag + '\x02' + marker;
    rewrite(record + record, &out);
    if (out.rfind(marker, 0) == 0) {
        return "none";
    }
    switch (out.size() - marker.size()) {
        case 4:
            return "bytes";
        case 6:
            return "msg";
        case 8:
            return "list";
        default:
            return "?";
    }
}

// A field at a wrong number, of the wrong kind (int32 for uint32, bytes for a message, a
// list for one message) or one declared where the chip's schema has none changes what the
// chip reads; each type's numbers 1 to 14 must behave as its table says.
TEST(QrvMessageTypes, FieldsAreTheChipsNumbersAndKinds) {
    std::set<std::string> seen;
    for (const auto &[type_name, table] : field_tables) {
        SCOPED_TRACE(type_name);
        const MessageLite *type =
            qrv_message_type_named((std::string("mirrak.app.") + type_name).c_str());
        ASSERT_NE(type, nullptr);
        seen.insert(type->GetTypeName());
        std::map<int, std::string> want;
        std::istringstream in(table);
        for (std::string field; in >> field;) {
            want[std::stoi(field)] = field.substr(field.find(':') + 1);
        }
        for (int n = 1; n < 15; n++) {
            EXPECT_EQ(probe_kind(*type, n), want.count(n) ? want[n] : "none") << "field " << n;
        }
    }
    EXPECT_EQ(seen.size(), qrv_message_type_count());
}

// The type table must hold each schema message once, by its full name: tools and the chip
// peer pick types from it.
TEST(QrvMessageTypes, TableHoldsEachSchemaMessageOnce) {
    std::set<std::string> names;
    for (size_t i = 0; i < qrv_message_type_count(); i++) {
        const MessageLite *t = qrv_message_type(i);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(names.insert(t->GetTypeName()).second) << t->GetTypeName();
        EXPECT_EQ(qrv_message_type_named(t->GetTypeName().c_str()), t);
    }
    EXPECT_EQ(qrv_message_type(qrv_message_type_count()), nullptr);
    EXPECT_EQ(qrv_message_type_named("mirrak.app.lockwright.GetStateRequest"), nullptr);

    // Every message the .proto files declare is in the table, and nothing else.
    const std::pair<const char *, const char *> files[] = {
        {"zhc/zhc.proto", "mirrak.app.zhc."},
        {"lockwright/lockwright.proto", "mirrak.app.lockwright."},
        {"lockwright/lockwright_types.proto", "mirrak.app.lockwright."},
    };
    std::set<std::string> declared;
    for (const auto &[file, package] : files) {
        std::ifstream in(std::string(VELKA_QRV_PROTO_DIR "/mirrak/app/") + file);
        ASSERT_TRUE(in) << file;
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, std::regex("^message (\\w+) \\{"))) {
                declared.insert(package + match[1].str());
            }
        }
    }
    EXPECT_EQ(declared, names);
    EXPECT_EQ(names.size(), 40u);
}

// The chip's schema has no oneof, optional, enum, map or text field and exactly two lists;
// any of them would change what the chip reads.
TEST(QrvMessageTypes, SchemaUsesOnlyTheChipsFieldKinds) {
    int repeated = 0;
    for (const char *file :
         {"zhc/zhc.proto", "lockwright/lockwright.proto", "lockwright/lockwright_types.proto"}) {
        std::ifstream in(std::string(VELKA_QRV_PROTO_DIR "/mirrak/app/") + file);
        ASSERT_TRUE(in) << file;
        std::string line;
        while (std::getline(in, line)) {
            std::string code = line.substr(0, line.find("//"));
            EXPECT_FALSE(std::regex_search(
                code, std::regex("\\b(oneof|optional|enum|map|string|required)\\b")))
                << file << ": " << line;
            repeated += std::regex_search(code, std::regex("\\brepeated\\b")) ? 1 : 0;
        }
    }
    EXPECT_EQ(repeated, 2);
}

}  // namespace
