// The key service's chip calls when the link's one connection attempt fails: its own
// process, since the link lives as long as the process.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/lib/qrv/libqrv.h"
#include "platform/vipc/fake_kernel.h"

namespace {

// While set, the nothrow form of new (the link's allocation) finds the heap exhausted.
bool g_heap_exhausted = false;

// Catches a link that tries to connect again, or a failure without the lines that say why.
TEST(LibqrvUnconnected, EveryCallFailsWithoutReconnecting) {
    fake_kernel::reset();  // no chip port: the connection is refused
    uint8_t byte = 1;

    // No heap for the link: the call fails without a connection attempt and keeps nothing,
    // so the next call makes the link.
    g_heap_exhausted = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_get_production_status(&byte), -1);
    std::string log = testing::internal::GetCapturedStderr();
    g_heap_exhausted = false;
    EXPECT_NE(log.find("libqrv: "), std::string::npos) << log;
    EXPECT_EQ(log.find("MirrakProxy"), std::string::npos) << log;

    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_get_production_status(&byte), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(byte, 1);
    size_t open = log.find("MirrakProxy: ");
    size_t not_open = log.find("Proxy not open");
    size_t own = log.find("libqrv: ");
    EXPECT_NE(log.find("Failed to open QRV Proxy: -4"), std::string::npos) << log;
    EXPECT_TRUE(open < not_open && not_open < own) << log;
    EXPECT_NE(log.find("Failed to access state: 4"), std::string::npos) << log;

    const uint8_t kak[32] = {1};
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(qrv_provision_kak(kak, sizeof(kak)), -1);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Failed to open"), std::string::npos) << log;
        EXPECT_NE(log.find("Proxy not open"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to set KAK (app status): 4"), std::string::npos) << log;
    }
}

}  // namespace

void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return g_heap_exhausted ? nullptr : malloc(n == 0 ? 1 : n);
}
