// The four messages the key service sends and reads, encoded and parsed by the generated
// classes: the wire vectors the chip relies on.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mirrak/app/lockwright/lockwright.pb.h"
#include "mirrak/app/zhc/zhc.pb.h"
#include "tests/common/bytes.h"

namespace lw = mirrak::app::lockwright;
namespace zhc = mirrak::app::zhc;
using google::protobuf::MessageLite;
using velka_test::Bytes;
using velka_test::hex;

namespace {

Bytes encode(const MessageLite &m) {
    std::string s = m.SerializeAsString();
    EXPECT_EQ(m.ByteSizeLong(), s.size());
    return Bytes(s.begin(), s.end());
}

template <typename T>
std::function<std::unique_ptr<MessageLite>()> make(std::function<void(T *)> fill = nullptr) {
    return [fill] {
        auto m = std::make_unique<T>();
        if (fill) {
            fill(m.get());
        }
        return m;
    };
}

template <typename T>
std::function<bool(const MessageLite &)> check(std::function<bool(const T &)> f) {
    return [f](const MessageLite &m) { return f(static_cast<const T &>(m)); };
}

// Parsed from `input` (when given) into the made message, or made and filled; then `ok`
// holds and the message encodes to `encoded`.
struct Vector {
    const char *what;
    std::function<std::unique_ptr<MessageLite>()> make;
    const char *input;  // hex, or null to encode the filled message
    std::function<bool(const MessageLite &)> ok;
    const char *encoded;  // hex
};

const Vector kVectors[] = {
    {"GetStateRequest default", make<zhc::GetStateRequest>(), nullptr, nullptr, ""},
    {"GetStateRequest field_1", make<zhc::GetStateRequest>([](auto *m) { m->set_field_1(true); }),
     nullptr, nullptr, "0801"},
    {"no bytes, every default", make<zhc::GetStateResponse>(), "",
     check<zhc::GetStateResponse>([](auto &m) { return !m.production_status(); }), ""},
    {"production 01", make<zhc::GetStateResponse>(), "1801",
     check<zhc::GetStateResponse>([](auto &m) { return m.production_status(); }), "1801"},
    {"production 02", make<zhc::GetStateResponse>(), "1802",
     check<zhc::GetStateResponse>([](auto &m) { return m.production_status(); }), "1801"},
    {"production 80 01", make<zhc::GetStateResponse>(), "188001",
     check<zhc::GetStateResponse>([](auto &m) { return m.production_status(); }), "1801"},
    {"production 00", make<zhc::GetStateResponse>(), "1800",
     check<zhc::GetStateResponse>([](auto &m) { return !m.production_status(); }), ""},
    {"field 3 length-delimited is retained", make<zhc::GetStateResponse>(), "1a00",
     check<zhc::GetStateResponse>([](auto &m) { return !m.production_status(); }), "1a00"},
    {"field 7 retained after the schema's", make<zhc::GetStateResponse>(), "3a0141200218011a00",
     check<zhc::GetStateResponse>(
         [](auto &m) { return m.production_status() && m.field_4() == 2; }),
     "180120023a01411a00"},
    {"field_4 of 2^32 - 1",
     make<zhc::GetStateResponse>([](auto *m) { m->set_field_4(4294967295u); }), nullptr, nullptr,
     "20ffffffff0f"},
    {"kak of 32 bytes", make<lw::ProvisionPresharedSecretRequest>([](auto *m) {
         m->set_kak(std::string(32, '\xaa'));
     }),
     nullptr, nullptr, "0a20aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"kak and field_2", make<lw::ProvisionPresharedSecretRequest>([](auto *m) {
         m->set_kak(std::string(32, '\xaa'));
         m->set_field_2(true);
     }),
     nullptr, nullptr, "0a20aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1001"},
    {"result_code -1 parsed", make<lw::ProvisionPresharedSecretResponse>(),
     "08ffffffffffffffffff01",
     check<lw::ProvisionPresharedSecretResponse>([](auto &m) { return m.result_code() == -1; }),
     "08ffffffffffffffffff01"},
    {"result_code from 2^32 + 5", make<lw::ProvisionPresharedSecretResponse>(), "088580808010",
     check<lw::ProvisionPresharedSecretResponse>([](auto &m) { return m.result_code() == 5; }),
     "0805"},
    {"result_code -1 encoded",
     make<lw::ProvisionPresharedSecretResponse>([](auto *m) { m->set_result_code(-1); }), nullptr,
     nullptr, "08ffffffffffffffffff01"},
};

// Catches a schema that differs from the chip's wire format: field numbers, value types,
// presence, order, and fields outside the schema that are dropped or reordered.
TEST(QrvMessages, WireVectors) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.what);
        std::unique_ptr<MessageLite> m = v.make();
        if (v.input != nullptr) {
            Bytes in = hex(v.input);
            ASSERT_TRUE(m->ParseFromArray(in.data(), (int)in.size()));
        }
        if (v.ok) {
            EXPECT_TRUE(v.ok(*m));
        }
        EXPECT_EQ(encode(*m), hex(v.encoded));
    }
}

// Catches a parser that takes a truncated or overlong value as a message.
TEST(QrvMessages, MalformedInputFailsTheParse) {
    const char *bad[] = {"18", "2a0501", "18ffffffffffffffffffff01", "00", "1f"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        Bytes in = hex(b);
        zhc::GetStateResponse m;
        EXPECT_FALSE(m.ParseFromArray(in.data(), (int)in.size()));
    }
}

}  // namespace
