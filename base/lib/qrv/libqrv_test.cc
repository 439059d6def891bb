// The key service's two chip calls through the program's one link, against a chip port the
// test plays in the fake kernel. The link lives for the whole process, so the fake kernel is
// set up once for every test here.
#include "base/lib/qrv/libqrv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/lib/qrv/link.h"
#include "tests/qrv/qrv_port_fake.h"

namespace fk = fake_kernel;

namespace {

using qrv_test::reply_msg;
using velka_test::Bytes;
using velka_test::concat;
using velka_test::u32s;

const uint8_t kKak[32] = {0x4b, 0x41, 0x4b, 0x21, 0x9e, 0x11, 0x27, 0x3c, 0x55, 0x6a, 0x7f,
                          0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19, 0x2a,
                          0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4};

// Array blocks freed during a watched call (the call buffers among them) are scanned for
// the key.
std::atomic<bool> g_watch{false};
std::atomic<int> g_freed_with_key{0};
std::atomic<int> g_watched_frees{0};

// Array blocks carry their size in a 16-byte prefix, so that a freed one is scanned whole.
constexpr size_t kPrefix = 16;

void *alloc_array(size_t n) {
    uint8_t *p = static_cast<uint8_t *>(malloc(kPrefix + n));
    if (p == nullptr) {
        return nullptr;
    }
    memcpy(p, &n, sizeof(n));
    return p + kPrefix;
}

bool holds_key(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    size_t n = 0;
    memcpy(&n, b - kPrefix, sizeof(n));
    for (size_t i = 0; i + sizeof(kKak) <= n; i++) {
        if (memcmp(b + i, kKak, sizeof(kKak)) == 0) {
            return true;
        }
    }
    return false;
}

class LibqrvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fk::reset();
        chip().serve();
    }
    static qrv_test::FakeChipPort &chip() {
        static qrv_test::FakeChipPort c;
        return c;
    }
    // Runs f with the log captured; returns the log.
    template <typename F>
    std::string logged(F f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

// Catches a production flag read from the wrong field, a byte written on failure, and a
// missing "libqrv" line with the status.
TEST_F(LibqrvTest, ProductionStatus) {
    struct Case {
        const char *what;
        Bytes reply;
        int result;
        uint8_t byte_after;  // preset to 1
        const char *log;
    } cases[] = {
        {"in production", reply_msg(0, 0, {0x18, 0x01}), 0, 1, ""},
        {"not in production", reply_msg(0, 0, {0x08, 0x05, 0x18, 0x00}), 0, 0, ""},
        {"empty payload", reply_msg(0, 0, {}), 0, 0, ""},
        {"app status 2", reply_msg(0, 2, {0x18, 0x00}), -1, 1, "Failed to access state: 2"},
        {"unparsable payload", reply_msg(0, 0, {0x18}), -1, 1, "Failed to access state: 5"},
        {"link failure", u32s({0, 1}), -1, 1, "Failed to access state: 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chip().script({c.reply});
        uint8_t byte = 1;
        int rc = 0;
        std::string log = logged([&] { rc = qrv_get_production_status(&byte); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(byte, c.byte_after);
        if (*c.log != 0) {
            EXPECT_NE(log.find(std::string("libqrv: ")), std::string::npos) << log;
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        ASSERT_EQ(chip().requests.size(), 1u);
        EXPECT_EQ(chip().requests[0], u32s({0, 1, 0, 640}));
    }
}

// Catches a refusal by the app (status or result code) reported as success, or a request that
// is not {0, 2, 25, 2048} with 0x0a 0x20 and the key.
TEST_F(LibqrvTest, ProvisionKak) {
    struct Case {
        const char *what;
        Bytes reply;
        int result;
        const char *log;
    } cases[] = {
        {"taken", reply_msg(0, 0, {}), 0, ""},
        {"taken, other fields set", reply_msg(0, 0, {0x10, 0x07, 0x22, 0x01, 0x00}), 0, ""},
        {"LW error -1",
         reply_msg(0, 0, {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), -1,
         "Failed to set KAK (LW error): -1"},
        {"app status 6", reply_msg(0, 6, {}), -1, "Failed to set KAK (app status): 6"},
        {"link failure", u32s({0, 0}), -1, "Failed to set KAK (app status): 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chip().script({c.reply});
        int rc = 0;
        std::string log = logged([&] { rc = qrv_provision_kak(kKak, sizeof(kKak)); });
        EXPECT_EQ(rc, c.result);
        if (*c.log != 0) {
            EXPECT_NE(log.find("libqrv: "), std::string::npos) << log;
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        ASSERT_EQ(chip().requests.size(), 1u);
        EXPECT_EQ(chip().requests[0],
                  concat(concat(u32s({0, 2, 25, 2048}), {0x0a, 0x20}), Bytes(kKak, kKak + 32)));
    }
}

// Catches a stale GetState answer taken as the provisioning's own reply: its empty payload
// would parse as result code 0, a success that settles the matter for the boot.
TEST_F(LibqrvTest, LateGetStateReplyIsNotAProvisioning) {
    chip().script({std::nullopt, reply_msg(0, 0, {0x08, 0x01})});
    uint8_t byte = 1;
    std::string log = logged([&] { EXPECT_EQ(qrv_get_production_status(&byte), -1); });
    fk::reply(chip().server, reply_msg(0, 0, {}));  // the chip answers GetState late
    log = logged([&] { EXPECT_EQ(qrv_provision_kak(kKak, sizeof(kKak)), -1); });
    EXPECT_NE(log.find("Failed to set KAK (LW error): 1"), std::string::npos) << log;
}

// Catches a second link or a second connection: both calls use the first call's channel.
TEST_F(LibqrvTest, OneLinkOneChannel) {
    QrvLink *link = qrv_link_get();
    ASSERT_NE(link, nullptr);
    chip().script({reply_msg(0, 0, {}), reply_msg(0, 0, {})});
    uint8_t byte = 1;
    EXPECT_EQ(qrv_get_production_status(&byte), 0);
    handle_t first = chip().server;
    EXPECT_EQ(qrv_provision_kak(kKak, sizeof(kKak)), 0);
    EXPECT_EQ(chip().server, first);
    EXPECT_EQ(qrv_link_get(), link);
    EXPECT_EQ(link->zhc.app_id, 1u);
    EXPECT_EQ(link->lockwright.app_id, 2u);
}

// Catches a call buffer that is freed with the key still in it.
TEST_F(LibqrvTest, CallBuffersAreWipedBeforeFree) {
    chip().script({reply_msg(0, 0, {})});
    g_freed_with_key = 0;
    g_watched_frees = 0;
    g_watch = true;
    int rc = qrv_provision_kak(kKak, sizeof(kKak));
    g_watch = false;
    EXPECT_EQ(rc, 0);
    EXPECT_GE(g_watched_frees.load(), 1);
    EXPECT_EQ(g_freed_with_key.load(), 0);
}

}  // namespace

void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return alloc_array(n);
}
void *operator new[](size_t n) {
    void *p = alloc_array(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void operator delete[](void *p) noexcept {
    if (p == nullptr) {
        return;
    }
    if (g_watch) {
        g_watched_frees++;
        if (holds_key(p)) {
            g_freed_with_key++;
        }
    }
    free(static_cast<uint8_t *>(p) - kPrefix);
}
void operator delete[](void *p, size_t) noexcept {
    operator delete[](p);
}
