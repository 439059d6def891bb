// The AES service on a booted simulated device: data in shared memory (split and
// contiguous device ranges) checked against BoringSSL, the shared-memory refusals, opaque
// handles obtained on the key service and used on hwaes, and velkactl's hwaes commands.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwaes/hwaes_msg.h"
#include "app/vaultcore/hwkey_msg.h"
#include "platform/host/host.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "tests/common/aes_reference.h"
#include "tests/common/aes_vectors.h"
#include "tests/common/board_identities.h"
#include "tests/common/vaultcore_board.h"
#include "tests/common/velkactl_in_process.h"
#include "tools/hwaes_client/hwaes_request.h"

using Bytes = std::vector<uint8_t>;
using hwaes_client::Request;
using nlohmann::json;

namespace {

using velka_test::hex;
using velka_test::random_bytes;
using velka_test::ref_cbc;
using velka_test::ref_gcm_seal;
using velka_test::u32s;
using velka_test::word_at;

constexpr char kHwkey[] = HWKEY_PORT;
constexpr uint32_t kCtxWord0 = velka_test::kBoardCtxWord0;
constexpr uint32_t kCtxWord1 = velka_test::kBoardCtxWord1;
constexpr size_t kPage = 4096;

// The red key behind the fuse key material of these boards.
std::array<uint8_t, 32> fuse_red_key() {
    std::array<uint8_t, 32> red{};
    for (size_t i = 0; i < red.size(); i++) {
        red[i] = (uint8_t)(0xa0 + i);
    }
    return red;
}

// vaultcore with its engine regions and stored key material, the anchor-core and
// random-number peers, and the AES service's clients.
json board(bool dma_merge = false) {
    sim::sss::BlackKey black = sim::sss::sss_wrap_black_key(
        sim::sss::sss_hardware_key_from_settings({}), kCtxWord0, kCtxWord1, fuse_red_key());
    Bytes fuse(black.begin(), black.begin() + 32);
    Bytes spare(0x60, 0);
    for (int i = 0; i < 16; i++) {
        spare[0x10 + i] = black[32 + i] & 0xf0;
        spare[0x50 + i] = black[32 + i] & 0x0f;
    }
    Bytes rom(0x708, 0);
    for (int i = 0; i < 32; i++) {
        rom.push_back((uint8_t)(0x11 * (i % 15)));
    }
    simclient::BoardBuilder b("hwaes-test");
    b.identity("hwrng", "6877726e672d7365727669636500000a");
    b.client("tasklift", velka_test::uuid_hex(tasklift_client_uuid))
        .client("mienward", velka_test::uuid_hex(mienward_client_uuid))
        .client("client10", velka_test::uuid_hex(client10_uuid))
        .client("client2", velka_test::uuid_hex(client2_uuid));
    b.program("hwrng", "hwrng_peer", "hwrng", {{"clients", {"vaultcore"}}});
    velka_test::add_vaultcore(b)
        .region("23", simclient::region_bytes(4096, spare, true))
        .region("20", simclient::region_bytes(4096, fuse, false))
        .region("21", simclient::region_bytes(4096, rom, false));
    b.dma_merge(dma_merge);
    return b.build();
}

class HwaesDevice : public ::testing::Test {
protected:
    void boot(json b = board()) {
        dev_ = std::make_unique<simclient::TestDevice>(std::move(b));
        client_ = dev_->join("tasklift");
        chan_ = client_->connect(HWAES_PORT);
        ASSERT_GE(chan_, 0);
    }
    void TearDown() override {
        if (chan_ >= 0) {
            close_handle(chan_);
        }
    }
    // One request on the test's channel: 0 and the reply, or the receive status.
    int call(const Bytes &msg, const std::vector<handle_t> &handles, Bytes *reply) {
        EXPECT_GE(simclient::send(chan_, msg, handles), 0);
        simclient::Message m;
        int rc = simclient::receive(chan_, &m, 10000);
        *reply = m.data;
        return rc;
    }
    uint32_t status_of(const Request &r, const std::vector<handle_t> &handles = {}) {
        Bytes reply;
        EXPECT_EQ(call(r.build(), handles, &reply), 0);
        return reply.size() >= 8 ? word_at(reply, 4) : 0xffffffffu;
    }
    // The handle of a slot, read on a new key-service channel of identity, which stays open
    // in key_channels_.
    Bytes get_handle(const std::string &identity, const std::string &key_id, uint32_t *status) {
        key_clients_.push_back(dev_->join(identity));
        handle_t ch = key_clients_.back()->connect(kHwkey);
        key_channels_.push_back(ch);
        Bytes msg = u32s({0, 1, 0, 0, 0});
        msg.insert(msg.end(), key_id.begin(), key_id.end());
        simclient::send(ch, msg);
        simclient::Message m;
        EXPECT_EQ(simclient::receive(ch, &m, 10000), 0);
        *status = word_at(m.data, 8);
        return Bytes(m.data.begin() + 20, m.data.end());
    }

    std::unique_ptr<simclient::TestDevice> dev_;
    std::unique_ptr<simclient::Client> client_;
    handle_t chan_ = NO_HANDLE;
    std::vector<std::unique_ptr<simclient::Client>> key_clients_;
    std::vector<handle_t> key_channels_;
};

struct Shm {
    simclient::SharedMemory mem;
    explicit Shm(size_t size, bool writable = true) {
        EXPECT_EQ(simclient::share_memory(size, writable, &mem), 0);
    }
    ~Shm() {
        simclient::release(&mem);
    }
};

struct ShmCase {
    size_t len;
    size_t in_off;
    size_t out_off;  // SIZE_MAX: in place
    size_t aad_len;
};

// Catches shared-memory data misread or miswritten across page ranges, in place or not,
// against BoringSSL for GCM (with AAD in shared memory) and CBC.
TEST_F(HwaesDevice, SharedMemoryMatchesBoringSsl) {
    boot();
    const ShmCase cases[] = {
        {16, 0, 0, 0},
        {4096, 8, 4000, 300},
        {5000, 4095, SIZE_MAX, 4097},
        {60 * kPage, 0, 0, 16},
        {90 * kPage + 7, 33, SIZE_MAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes key = random_bytes(32), iv = random_bytes(12), pt = random_bytes(c.len);
        Bytes aad = random_bytes(c.aad_len);
        size_t in_pages = (c.in_off + c.len + kPage - 1) / kPage;
        Shm in(in_pages * kPage);
        Shm out((c.out_off == SIZE_MAX ? 1 : (c.out_off + c.len + kPage - 1) / kPage) * kPage);
        Shm ad(((c.aad_len + 5 + kPage - 1) / kPage) * kPage);
        memcpy(in.mem.data + c.in_off, pt.data(), pt.size());
        if (!aad.empty()) {
            memcpy(ad.mem.data + 5, aad.data(), aad.size());
        }
        bool in_place = c.out_off == SIZE_MAX;

        Request r(HWAES_MODE_GCM, true);
        uint32_t in_idx = r.add_shm(in.mem.size, true);
        uint32_t out_idx = in_place ? in_idx : r.add_shm(out.mem.size, true);
        uint32_t ad_idx = r.add_shm(ad.mem.size, false);
        std::vector<handle_t> handles = {in.mem.handle};
        if (!in_place) {
            handles.push_back(out.mem.handle);
        }
        handles.push_back(ad.mem.handle);
        r.put(hwaes_client::kKey, key);
        r.put(hwaes_client::kIv, iv);
        if (c.aad_len) {
            r.in_shm(hwaes_client::kAad, ad_idx, 5, c.aad_len);
        }
        r.in_shm(hwaes_client::kTextIn, in_idx, c.in_off, c.len);
        r.in_shm(hwaes_client::kTextOut, out_idx, in_place ? c.in_off : c.out_off, c.len);
        r.want(hwaes_client::kTagOut, 16);
        Bytes reply;
        ASSERT_EQ(call(r.build(), handles, &reply), 0);
        ASSERT_EQ(reply.size(), 24u);
        ASSERT_EQ(word_at(reply, 4), HWAES_STATUS_OK);
        Bytes sealed = ref_gcm_seal(key, iv, aad, pt);
        uint8_t *ct = in_place ? in.mem.data + c.in_off : out.mem.data + c.out_off;
        EXPECT_EQ(0, memcmp(ct, sealed.data(), c.len));
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()),
                  Bytes(sealed.begin() + c.len, sealed.end()));

        if (c.len % 16 == 0) {
            Bytes iv16 = random_bytes(16);
            memcpy(in.mem.data + c.in_off, pt.data(), pt.size());
            Request cbc(HWAES_MODE_CBC, true);
            uint32_t i = cbc.add_shm(in.mem.size, true);
            cbc.put(hwaes_client::kKey, key);
            cbc.put(hwaes_client::kIv, iv16);
            cbc.in_shm(hwaes_client::kTextIn, i, c.in_off, c.len);
            cbc.in_shm(hwaes_client::kTextOut, i, c.in_off, c.len);
            ASSERT_EQ(call(cbc.build(), {in.mem.handle}, &reply), 0);
            ASSERT_EQ(word_at(reply, 4), HWAES_STATUS_OK);
            EXPECT_EQ(Bytes(in.mem.data + c.in_off, in.mem.data + c.in_off + c.len),
                      ref_cbc(key, iv16, pt, true));
        }
    }
}

// Catches a fault that the engine model and BoringSSL would share: published known answers
// through shared memory, text and AAD each split over two pages, the text in place.
TEST_F(HwaesDevice, SharedMemoryKnownAnswers) {
    boot();
    const size_t text_off = kPage - 20, aad_off = kPage - 7;
    Shm text(2 * kPage), ad(2 * kPage, false);
    for (const auto &v : velka_test::kGcmVectors) {
        SCOPED_TRACE(v.ct);
        Bytes pt = hex(v.pt), aad = hex(v.aad), ct = hex(v.ct);
        memcpy(text.mem.data + text_off, pt.data(), pt.size());
        if (!aad.empty()) {
            memcpy(ad.mem.data + aad_off, aad.data(), aad.size());
        }
        Request r(HWAES_MODE_GCM, true);
        uint32_t t = r.add_shm(text.mem.size, true);
        uint32_t a = r.add_shm(ad.mem.size, false);
        r.put(hwaes_client::kKey, hex(v.key));
        r.put(hwaes_client::kIv, hex(v.iv));
        if (!aad.empty()) {
            r.in_shm(hwaes_client::kAad, a, aad_off, aad.size());
        }
        r.in_shm(hwaes_client::kTextIn, t, text_off, pt.size());
        r.in_shm(hwaes_client::kTextOut, t, text_off, pt.size());
        r.want(hwaes_client::kTagOut, 16);
        Bytes reply;
        ASSERT_EQ(call(r.build(), {text.mem.handle, ad.mem.handle}, &reply), 0);
        ASSERT_EQ(word_at(reply, 4), HWAES_STATUS_OK);
        EXPECT_EQ(Bytes(text.mem.data + text_off, text.mem.data + text_off + ct.size()), ct);
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), hex(v.tag));
    }
    for (const auto &v : velka_test::kCbcVectors) {
        SCOPED_TRACE(v.key);
        Bytes pt = hex(velka_test::kCbcPt);
        memcpy(text.mem.data + text_off, pt.data(), pt.size());
        Request r(HWAES_MODE_CBC, true);
        uint32_t t = r.add_shm(text.mem.size, true);
        r.put(hwaes_client::kKey, hex(v.key));
        r.put(hwaes_client::kIv, hex(velka_test::kCbcIv));
        r.in_shm(hwaes_client::kTextIn, t, text_off, pt.size());
        r.in_shm(hwaes_client::kTextOut, t, text_off, pt.size());
        ASSERT_EQ(status_of(r, {text.mem.handle}), HWAES_STATUS_OK);
        EXPECT_EQ(Bytes(text.mem.data + text_off, text.mem.data + text_off + pt.size()), hex(v.ct));
    }
}

// Catches the largest buffer refused, or garbled, when the device gives it one contiguous
// range: 255 pages in, 255 pages out.
TEST_F(HwaesDevice, LargestBufferWithContiguousRanges) {
    boot(board(true));
    size_t len = 255 * kPage;
    Shm in(len), out(len);
    Bytes key = random_bytes(16), iv = random_bytes(12), pt = random_bytes(len);
    memcpy(in.mem.data, pt.data(), len);
    Request r(HWAES_MODE_GCM, true);
    r.add_shm(len, false);
    r.add_shm(len, true);
    r.put(hwaes_client::kKey, key);
    r.put(hwaes_client::kIv, iv);
    r.in_shm(hwaes_client::kTextIn, 0, 0, len);
    r.in_shm(hwaes_client::kTextOut, 1, 0, len);
    r.want(hwaes_client::kTagOut, 16);
    ASSERT_EQ(status_of(r, {in.mem.handle, out.mem.handle}), HWAES_STATUS_OK);
    Bytes sealed = ref_gcm_seal(key, iv, {}, pt);
    EXPECT_EQ(0, memcmp(out.mem.data, sealed.data(), len));

    // One page more is refused by the engine driver.
    Shm big(256 * kPage);
    Request b(HWAES_MODE_GCM, true);
    b.add_shm(big.mem.size, true);
    b.put(hwaes_client::kKey, key);
    b.put(hwaes_client::kIv, iv);
    b.in_shm(hwaes_client::kTextIn, 0, 0, 256 * kPage);
    b.in_shm(hwaes_client::kTextOut, 0, 0, 256 * kPage);
    b.want(hwaes_client::kTagOut, 16);
    EXPECT_EQ(status_of(b, {big.mem.handle}), HWAES_STATUS_FAILED);
}

// Catches shared-memory descriptors or mappings accepted that must be refused, and
// messages answered that must close the channel.
TEST_F(HwaesDevice, SharedMemoryRefusals) {
    boot();
    Shm rw(2 * kPage), ro(kPage, false);
    auto request = [](uint64_t size, uint32_t write) {
        Request r(HWAES_MODE_CBC, true);
        r.add_shm(size, write != 0);
        r.shms[0].write = write;
        r.put(hwaes_client::kKey, Bytes(16));
        r.put(hwaes_client::kIv, Bytes(16));
        r.in_shm(hwaes_client::kTextIn, 0, 0, 16);
        r.in_shm(hwaes_client::kTextOut, 0, 16, 16);
        return r;
    };
    EXPECT_EQ(status_of(request(2 * kPage, 1), {rw.mem.handle}), HWAES_STATUS_OK);
    EXPECT_EQ(status_of(request(4095, 1), {rw.mem.handle}), HWAES_STATUS_BAD_ARGS);
    EXPECT_EQ(status_of(request(2 * kPage, 2), {rw.mem.handle}), HWAES_STATUS_ACCESS);
    Request reserved = request(2 * kPage, 1);
    reserved.shms[0].reserved = 1;
    EXPECT_EQ(status_of(reserved, {rw.mem.handle}), HWAES_STATUS_ACCESS);
    // Larger than the shared object, or writable when shared read-only: the mapping fails.
    EXPECT_EQ(status_of(request(3 * kPage, 1), {rw.mem.handle}), HWAES_STATUS_MAP_FAILED);
    EXPECT_EQ(status_of(request(kPage, 1), {ro.mem.handle}), HWAES_STATUS_MAP_FAILED);
    // An output in a buffer the client shared for reading.
    EXPECT_EQ(status_of(request(kPage, 0), {ro.mem.handle}), HWAES_STATUS_ACCESS);
    // A size that does not fit mmap's 32-bit size would map less than it records.
    EXPECT_EQ(status_of(request((1ull << 32) + 2 * kPage, 1), {rw.mem.handle}),
              HWAES_STATUS_BAD_ARGS);
    Request outside = request(2 * kPage, 1);
    outside.in_shm(hwaes_client::kTextOut, 0, 2 * kPage - 8, 16);
    EXPECT_EQ(status_of(outside, {rw.mem.handle}), HWAES_STATUS_BAD_ARGS);
    // The client can't shrink a shared object under vaultcore (a fault there would end the
    // program): what it shares is sealed against shrinking, and an object without the seal
    // is refused at mapping.
    EXPECT_NE(ftruncate(host::handle_fd(rw.mem.handle), kPage), 0);
    EXPECT_EQ(status_of(request(2 * kPage, 1), {rw.mem.handle}), HWAES_STATUS_OK);
    int unsealed_fd = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed_fd, 2 * kPage), 0);
    handle_t unsealed = host::memory_handle_from_fd(unsealed_fd, true);
    EXPECT_EQ(status_of(request(2 * kPage, 1), {unsealed}), HWAES_STATUS_MAP_FAILED);
    close_handle(unsealed);

    // Nine handles, or 4097 bytes: the channel closes without a reply.
    Bytes reply;
    Request nine(HWAES_MODE_CBC, true);
    std::vector<handle_t> handles(9, rw.mem.handle);
    for (int i = 0; i < 9; i++) {
        nine.add_shm(kPage, 0);
    }
    EXPECT_EQ(call(nine.build(), handles, &reply), ERR_CHANNEL_CLOSED);
    close_handle(chan_);
    chan_ = client_->connect(HWAES_PORT);
    Bytes big = request(kPage, 0).build();
    big.resize(HWAES_MAX_MSG_SIZE + 1);
    int sent = simclient::send(chan_, big, {});
    if (sent >= 0) {
        simclient::Message m;
        EXPECT_EQ(simclient::receive(chan_, &m, 10000), ERR_CHANNEL_CLOSED);
    }
    close_handle(chan_);
    chan_ = client_->connect(HWAES_PORT);
    EXPECT_EQ(status_of(request(2 * kPage, 1), {rw.mem.handle}), HWAES_STATUS_OK);
}

// vaultcore's open descriptors, and whether a client's shared buffer is mapped in it.
struct ProgramResources {
    size_t fds = 0;
    bool shm_mapped = false;
};

ProgramResources resources_of(int pid) {
    ProgramResources r;
    std::string dir = "/proc/" + std::to_string(pid);
    for (const auto &e : std::filesystem::directory_iterator(dir + "/fd")) {
        (void)e;
        r.fds++;
    }
    std::ifstream maps(dir + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        r.shm_mapped |= line.find("memfd:velka-shm") != std::string::npos;
    }
    return r;
}

// Catches a received handle left open or a shared buffer left mapped in vaultcore after a
// request, on success and on each refusal after the message was read (the channel-closing
// ones included).
TEST_F(HwaesDevice, RequestsLeaveNoHandleOrMappingBehind) {
    boot();
    int pid = -1;
    json status = dev_->status();
    for (const auto &p : status["programs"]) {
        if (p["name"] == "vaultcore") {
            pid = p["pid"].get<int>();
        }
    }
    ASSERT_GT(pid, 0);
    Shm a(kPage), b(2 * kPage);
    auto request = [](uint64_t b_size) {
        Request r(HWAES_MODE_CBC, true);
        r.add_shm(kPage, true);
        r.add_shm(b_size, true);
        r.put(hwaes_client::kKey, Bytes(16));
        r.put(hwaes_client::kIv, Bytes(16));
        r.in_shm(hwaes_client::kTextIn, 0, 0, 32);
        r.in_shm(hwaes_client::kTextOut, 1, 0, 32);
        return r;
    };
    // vaultcore is single-threaded: once a later request is answered, the earlier one has
    // cleaned up.
    auto settled = [&] {
        EXPECT_EQ(status_of(Request(HWAES_MODE_CBC, true), {}), HWAES_STATUS_BAD_ARGS);
        return resources_of(pid);
    };
    ASSERT_EQ(status_of(request(2 * kPage), {a.mem.handle, b.mem.handle}), HWAES_STATUS_OK);
    size_t base_fds = settled().fds;

    Request unknown = request(2 * kPage);
    unknown.header.cmd = 7;
    Request bad_op = request(2 * kPage);
    bad_op.want(hwaes_client::kTagOut, 16);
    Request outside = request(2 * kPage);
    outside.in_shm(hwaes_client::kTextOut, 1, 2 * kPage - 8, 16);
    const struct {
        const char *name;
        Request r;
        uint32_t status;
    } cases[] = {
        {"done", request(2 * kPage), HWAES_STATUS_OK},
        {"second buffer not mappable", request(3 * kPage), HWAES_STATUS_MAP_FAILED},
        {"descriptor outside its buffer", outside, HWAES_STATUS_BAD_ARGS},
        {"operation refused", bad_op, HWAES_STATUS_BAD_ARGS},
        {"unknown command", unknown, HWAES_STATUS_UNSUPPORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.r, {a.mem.handle, b.mem.handle}), c.status);
        ProgramResources after = settled();
        EXPECT_EQ(after.fds, base_fds);
        EXPECT_FALSE(after.shm_mapped);
    }

    // A bad reserved word closes the channel without a reply.
    Request reserved = request(2 * kPage);
    reserved.params.reserved = 1;
    Bytes reply;
    EXPECT_EQ(call(reserved.build(), {a.mem.handle, b.mem.handle}, &reply), ERR_CHANNEL_CLOSED);
    close_handle(chan_);
    chan_ = client_->connect(HWAES_PORT);
    ProgramResources after = settled();
    EXPECT_EQ(after.fds, base_fds);
    EXPECT_FALSE(after.shm_mapped);
}

// Catches a short handle item at the end of a shared mapping taking vaultcore down or
// answered with another status than an unknown handle's (the in-process test shows the
// read past the item under AddressSanitizer).
TEST_F(HwaesDevice, ShortHandleItemAtTheEndOfSharedMemory) {
    boot();
    Shm key(kPage, false);
    key.mem.data[kPage - 2] = 'x';
    key.mem.data[kPage - 1] = 0;
    Request r(HWAES_MODE_GCM, true, HWAES_KEY_BY_HANDLE);
    r.add_shm(kPage, 0);
    r.in_shm(hwaes_client::kKey, 0, kPage - 2, 2);
    EXPECT_EQ(status_of(r, {key.mem.handle}), HWAES_STATUS_ACCESS);
    EXPECT_TRUE(dev_->wait_log("vaultcore", "Failed to retrieve opaque key: 5"));
    // vaultcore still serves.
    EXPECT_EQ(status_of(r, {key.mem.handle}), HWAES_STATUS_ACCESS);
}

// Catches an opaque handle from the key service that hwaes can't use, the fuse key not
// run as the black key it is, and a handle that outlives its key-service channel.
TEST_F(HwaesDevice, OpaqueHandlesEndToEnd) {
    boot();
    uint32_t status = 0;
    Bytes token = get_handle("tasklift", "com.corvale.velka.tasklift.encrypt.key.0", &status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(token.size(), 32u);
    Bytes again = get_handle("tasklift", "com.corvale.velka.tasklift.encrypt.key.0", &status);
    EXPECT_EQ(status, 6u);
    EXPECT_TRUE(again.empty());

    Shm data(kPage);
    Bytes pt = random_bytes(100), iv = random_bytes(12);
    memcpy(data.mem.data, pt.data(), pt.size());
    auto encrypt = [&](const Bytes &handle) {
        Request r(HWAES_MODE_GCM, true, HWAES_KEY_BY_HANDLE);
        r.add_shm(kPage, 1);
        r.put(hwaes_client::kKey, handle);
        r.put(hwaes_client::kIv, iv);
        r.in_shm(hwaes_client::kTextIn, 0, 0, pt.size());
        r.in_shm(hwaes_client::kTextOut, 0, 1024, pt.size());
        r.want(hwaes_client::kTagOut, 16);
        Bytes reply;
        EXPECT_EQ(call(r.build(), {data.mem.handle}, &reply), 0);
        return reply;
    };
    Bytes reply = encrypt(token);
    ASSERT_EQ(word_at(reply, 4), HWAES_STATUS_OK);
    auto red = fuse_red_key();
    Bytes sealed = ref_gcm_seal(Bytes(red.begin(), red.end()), iv, {}, pt);
    EXPECT_EQ(0, memcmp(data.mem.data + 1024, sealed.data(), pt.size()));
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), Bytes(sealed.begin() + 100, sealed.end()));

    // The owner's channel closes: the handle stops resolving, and a new one is issued.
    close_handle(key_channels_[0]);
    key_channels_[0] = NO_HANDLE;
    for (int i = 0; i < 100 && word_at(reply, 4) == HWAES_STATUS_OK; i++) {
        reply = encrypt(token);  // the close reaches vaultcore asynchronously
    }
    EXPECT_EQ(word_at(reply, 4), HWAES_STATUS_ACCESS);
    Bytes renewed = get_handle("tasklift", "com.corvale.velka.tasklift.encrypt.key.0", &status);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(renewed, token);
    EXPECT_EQ(word_at(encrypt(renewed), 4), HWAES_STATUS_OK);
}

// Catches a client off the port's access list being served.
TEST_F(HwaesDevice, AccessListRefusesOtherClients) {
    boot();
    auto other = dev_->join("client2");
    handle_t ch = other->connect(HWAES_PORT);
    simclient::Message m;
    if (ch >= 0) {
        simclient::send(ch, Request(HWAES_MODE_CBC, true).build());
        EXPECT_EQ(simclient::receive(ch, &m, 10000), ERR_CHANNEL_CLOSED);
        close_handle(ch);
    }
}

// Catches velkactl hwaes sending the wrong request or printing the wrong result: in the
// message and through shared memory from a file, with a plain key and with a handle.
TEST_F(HwaesDevice, Velkactl) {
    boot();
    auto run = [&](std::vector<std::string> args, std::string *out) {
        return velka_test::velkactl_in_process(dev_->run_dir(), std::move(args), out);
    };
    Bytes key = random_bytes(16), iv = random_bytes(12), pt = random_bytes(40);
    Bytes sealed = ref_gcm_seal(key, iv, {}, pt);
    std::string out;
    ASSERT_EQ(run({"hwaes", "gcm", "encrypt", "--as", "tasklift", "--key", simclient::hex(key),
                   "--iv", simclient::hex(iv), simclient::hex(pt)},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("status: OK (0)"), std::string::npos) << out;
    EXPECT_NE(out.find("text: " + simclient::hex(Bytes(sealed.begin(), sealed.begin() + 40))),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tag: " + simclient::hex(Bytes(sealed.begin() + 40, sealed.end()))),
              std::string::npos)
        << out;

    // Decrypt through shared memory from a file, writing the result to another file.
    std::string dir = dev_->state_dir();
    {
        std::ofstream f(dir + "/ct.bin", std::ios::binary);
        f.write((const char *)sealed.data(), 40);
    }
    ASSERT_EQ(
        run({"hwaes", "gcm", "decrypt", "--as", "tasklift", "--key", simclient::hex(key), "--iv",
             simclient::hex(iv), "--tag", simclient::hex(Bytes(sealed.begin() + 40, sealed.end())),
             "--in-file", dir + "/ct.bin", "--out-file", dir + "/pt.bin"},
            &out),
        0)
        << out;
    std::ifstream f(dir + "/pt.bin", std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, pt);

    // A handle from velkactl hwkey get, used in velkactl hwaes: the key-service channel of
    // velkactl closes, so the handle no longer resolves.
    ASSERT_EQ(
        run({"hwkey", "get", "--as", "tasklift", "com.corvale.velka.tasklift.encrypt.key.1"}, &out),
        0)
        << out;
    EXPECT_NE(out.find("handle: "), std::string::npos) << out;
    // velkactl reads the slot's handle itself and holds it for the request.
    auto red = fuse_red_key();
    Bytes by_handle = ref_gcm_seal(Bytes(red.begin(), red.end()), iv, {}, pt);
    ASSERT_EQ(run({"hwaes", "gcm", "encrypt", "--as", "tasklift", "--handle-slot",
                   "com.corvale.velka.tasklift.encrypt.key.0", "--iv", simclient::hex(iv),
                   simclient::hex(pt)},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("tag: " + simclient::hex(Bytes(by_handle.begin() + 40, by_handle.end()))),
              std::string::npos)
        << out;
    // A wrong tag fails with status 1.
    Bytes bad_tag(sealed.begin() + 40, sealed.end());
    bad_tag[0] ^= 1;
    EXPECT_EQ(run({"hwaes", "gcm", "decrypt", "--as", "tasklift", "--key", simclient::hex(key),
                   "--iv", simclient::hex(iv), "--tag", simclient::hex(bad_tag),
                   simclient::hex(Bytes(sealed.begin(), sealed.begin() + 40))},
                  &out),
              1)
        << out;
    EXPECT_NE(out.find("status: FAILED (1)"), std::string::npos) << out;
    // CBC.
    Bytes iv16 = random_bytes(16), block = random_bytes(32);
    ASSERT_EQ(run({"hwaes", "cbc", "encrypt", "--as", "tasklift", "--key", simclient::hex(key),
                   "--iv", simclient::hex(iv16), simclient::hex(block)},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("text: " + simclient::hex(ref_cbc(key, iv16, block, true))),
              std::string::npos)
        << out;
}

// Catches the default board's stored key material not matching the program's deployment
// data: the fuse key of the tasklift slot 0 (the black key of the red key below under the
// board's region 25) and the wrapping key behind the wrapped tasklift key 1.
TEST_F(HwaesDevice, DefaultBoardKeyMaterialResolves) {
    std::string src = simclient::source_dir();
    dev_ = std::make_unique<simclient::TestDevice>(
        simclient::TestDevice::from_file(src + "/sim/boards/default.json"));
    client_ = dev_->join("tasklift");
    chan_ = client_->connect(HWAES_PORT);
    ASSERT_GE(chan_, 0);
    struct Slot {
        const char *key_id;
        const char *key_hex;
    } slots[] = {
        {"com.corvale.velka.tasklift.encrypt.key.0",
         "7f3a91c2d45e08b6a1f0c3e29d8b7a65443f2e1d0c9b8a79685746352413f2e1"},
        {"com.corvale.velka.tasklift.encrypt.key.1", "3e4c23a1e626aaf0da12d373d1ba06af"},
    };
    for (const auto &s : slots) {
        SCOPED_TRACE(s.key_id);
        uint32_t status = 0;
        Bytes token = get_handle("tasklift", s.key_id, &status);
        ASSERT_EQ(status, 0u);
        Bytes iv = random_bytes(12), pt = random_bytes(48);
        Request r(HWAES_MODE_GCM, true, HWAES_KEY_BY_HANDLE);
        r.put(hwaes_client::kKey, token);
        r.put(hwaes_client::kIv, iv);
        r.put(hwaes_client::kTextIn, pt);
        r.want(hwaes_client::kTextOut, pt.size());
        r.want(hwaes_client::kTagOut, 16);
        Bytes reply;
        ASSERT_EQ(call(r.build(), {}, &reply), 0);
        hwaes_client::Reply decoded;
        ASSERT_TRUE(hwaes_client::parse_reply(reply, r, &decoded));
        ASSERT_EQ(decoded.status, HWAES_STATUS_OK);
        Bytes got = decoded.text_out;
        got.insert(got.end(), decoded.tag_out.begin(), decoded.tag_out.end());
        EXPECT_EQ(got, ref_gcm_seal(simclient::from_hex(s.key_hex), iv, {}, pt));
    }
}

}  // namespace
