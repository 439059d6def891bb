// Test helper: plays the chip port "com.corvale.lpb.qrv" in the in-process fake kernel,
// recording every request and answering each with the next scripted reply.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/lib/qrv/client.h"
#include "base/lib/qrv/mirrak_proxy.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/common/bytes.h"

namespace qrv_test {

using velka_test::Bytes;

// The reply message: header {0xdeadbeef, transport, app} and the payload.
inline Bytes reply_msg(uint32_t transport, uint32_t app, const Bytes &payload) {
    return velka_test::concat(velka_test::u32s({0xdeadbeef, transport, app}), payload);
}

class FakeChipPort {
public:
    // Serves the port (again) in the fake kernel; keeps the script and the record.
    void serve() {
        fake_kernel::serve(QRV_PORT, {[this](handle_t srv, const fake_kernel::Bytes &req) {
                               server = srv;
                               requests.push_back(req);
                               if (next_ < replies_.size()) {
                                   std::optional<Bytes> r = replies_[next_++];
                                   if (r) {
                                       fake_kernel::reply(srv, *r);
                                   }
                               }
                           }});
    }
    // The answers to the next requests, in order (none: no answer).
    void script(std::vector<std::optional<Bytes>> replies) {
        replies_ = std::move(replies);
        next_ = 0;
        requests.clear();
    }

    handle_t server = NO_HANDLE;
    std::vector<Bytes> requests;

private:
    std::vector<std::optional<Bytes>> replies_;
    size_t next_ = 0;
};

// A proxy connected to a FakeChipPort, both set up afresh for each test.
class ChipPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kernel::reset();
        chip_.serve();
        proxy_.Connect();
        ASSERT_TRUE(proxy_.IsConnected());
    }
    FakeChipPort chip_;
    MirrakProxy proxy_;
};

}  // namespace qrv_test
