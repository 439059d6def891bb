// A test fixture that runs irisgate's service in-process: the fake kernel of platform/vipc
// carries the channels, the twelve camera blocks are camera_block models behind
// fake_regions, and the SMC port is served by the SMC peer's own LDFW logic.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velka/vipc.h>
#include <nlohmann/json.hpp>

#include "app/irisgate/irisgate.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/devices/camera/camera_block.h"
#include "sim/peers/smc/ldfw.h"

// sim::Access is the platform's host::RegionAccess: its operators live beside it.
namespace host {
inline bool operator==(const RegionAccess &a, const RegionAccess &b) {
    return a.write == b.write && a.offset == b.offset && a.value == b.value;
}
inline void PrintTo(const RegionAccess &a, std::ostream *os) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%c 0x%x 0x%x", a.write ? 'W' : 'R', a.offset, a.value);
    *os << buf;
}
}  // namespace host

namespace irisgate_test {

using Accesses = std::vector<sim::Access>;

// A register write followed by its read-back.
Accesses wv(uint32_t offset, uint32_t value);
// One read.
Accesses rd(uint32_t offset, uint32_t value);
Accesses cat(std::initializer_list<Accesses> parts);

// One call that reached the SMC service: the four argument registers.
struct SmcCall {
    uint64_t fid, a1, a2, a3;
    bool operator==(const SmcCall &) const = default;
};
void PrintTo(const SmcCall &c, std::ostream *os);
// The LDFW protection call for id, enable or disable.
SmcCall ldfw(uint32_t prot_id, bool enable);

// Reads what the program writes to descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    int fd_ = -1;
};

class IrisgateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void serve_ldfw();

    // Replaces the SMC service's failure rules (sim/peers/smc/ldfw.h).
    void smc_rules(const char *json);
    // False leaves the SMC port unserved (connect_port then fails).
    virtual bool serve_smc() const {
        return true;
    }

    // Sends raw bytes on the client channel and runs the loop. The reply, when one came.
    std::optional<int32_t> send_raw(const std::vector<uint8_t> &bytes);
    // One well-formed request; fails the test when no 4-byte reply comes.
    int32_t request(uint32_t ip_id, uint32_t seq_id, uint32_t op);
    static std::vector<uint8_t> encode(uint32_t magic, uint32_t cmd, uint32_t ip_id,
                                       uint32_t seq_id, uint32_t op);

    bool channel_closed() {
        return fake_kernel::peer_closed(client_);
    }
    sim::CameraBlockModel &block(const char *name);
    const ip_prot_entry &entry(uint32_t ip_id);
    // The accesses of one block since the last take, and forgets them.
    Accesses take_accesses(const char *name);
    // True when no block saw an access since the last take.
    bool no_accesses();
    std::vector<SmcCall> take_calls();
    std::string log() {
        return capture_->text();
    }

    std::map<std::string, std::shared_ptr<sim::CameraBlockModel>> blocks_;
    std::unique_ptr<sim::smc::Ldfw> ldfw_;
    std::vector<SmcCall> calls_;
    vipc_handle_set *hset_ = nullptr;
    handle_t client_ = NO_HANDLE;
    std::unique_ptr<StderrCapture> capture_;
};

}  // namespace irisgate_test
