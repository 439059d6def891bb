// The AES service and the key slots in one process: the fake kernel carries the messages,
// the random-number and anchor-core ports are played by the test, the engine driver runs
// against the SSS engine model, and the stored key material lies in fake regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwaes/srv.h"
#include "app/vaultcore/hwkey_dev.h"
#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/hwkey_srv.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "platform/vipc/fake_regions.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/aes_reference.h"
#include "tests/common/aes_vectors.h"
#include "tests/common/sss_test_engine.h"
#include "tools/hwaes_client/hwaes_request.h"

namespace fk = fake_kernel;
using Bytes = std::vector<uint8_t>;
using hwaes_client::Request;

namespace {

using velka_test::hex;
using velka_test::random_bytes;
using velka_test::ref_cbc;
using velka_test::ref_gcm_seal;
using velka_test::u32s;
using velka_test::word_at;

constexpr char kHwrngPort[] = "com.corvale.velka.hwrng";

// The plain keys behind the two wrapped slots, and the wrapping key of the ROM data.
const char kSwkHex[] = "ccc9fdae013a1884a3277c7267b14c8f684197eb4b856e973a28f7d312756a60";
const char kTaskliftKey1Hex[] = "3e4c23a1e626aaf0da12d373d1ba06af";
const char kMienwardKey1Hex[] = "5a6611a4f4840ebff9c6622834fdcc905aaa2959e556f4a7d04e5f8a56cf9394";

// A channel's result: what the service returned, and its reply (empty when none).
struct Exchange {
    int rc = 0;
    Bytes reply;
    uint32_t status() const {
        return reply.size() >= 8 ? word_at(reply, 4) : 0xffffffffu;
    }
};

class HwaesTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = &sss_test::Engine::get();
        static const bool installed = (hwkey_install_keys(), true);
        (void)installed;
        fk::reset();
        testing::internal::CaptureStderr();
        (void)lpb_tesh_get_version(true);  // forget an anchor-core channel of an earlier test
        (void)testing::internal::GetCapturedStderr();
        Bytes drawn = random_bytes(red_.size());
        std::copy(drawn.begin(), drawn.end(), red_.begin());
        install_stored_keys();
        serve_hwrng();
        anchor_ = std::make_unique<sim::anchor::AnchorCore>(nlohmann::json::object());
        fk::serve(LPB_TESH_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      auto a = anchor_->handle(req);
                      if (a.kind == sim::anchor::Answer::kReply) {
                          fk::reply(srv, a.bytes);
                      }
                  }});
        create_port(HWKEY_PORT, 1, HWKEY_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
        create_port(HWAES_PORT, 1, HWAES_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    }
    void TearDown() override {
        while (!key_channels_.empty()) {
            close_key_channel(key_channels_.begin()->first);
        }
    }

    // Fuse key material that is the black key of red_, its last 16 bytes split over the
    // two spare rows; and the wrapping key at 0x708 of the ROM data.
    void install_stored_keys() {
        sim::sss::BlackKey black = engine_->wrap(red_);
        Bytes fuse(4096, 0);
        memcpy(fuse.data(), black.data(), 32);
        host::install_memory_region(FUSE_SW_CUSTOM_CONFIG_1, fuse, true);
        Bytes &spare = fake_regions::memory(FUSE_CORSEL_SPARE);
        spare.assign(4096, 0);
        for (int i = 0; i < 16; i++) {
            spare[0x10 + i] = black[32 + i] & 0x5a;
            spare[0x50 + i] = black[32 + i] & 0xa5;
        }
        Bytes rom(4096, 0);
        Bytes swk = hex(kSwkHex);
        memcpy(rom.data() + 0x708, swk.data(), swk.size());
        host::install_memory_region(ROM_HEAP, rom, true);
    }

    // Each request of the random-number client gets the next scripted draw, else random.
    void serve_hwrng() {
        fk::serve(kHwrngPort, {[this](handle_t srv, const fk::Bytes &req) {
                      uint32_t count = word_at(req, 0);
                      Bytes draw = random_bytes(count);
                      if (!draws_.empty()) {
                          draw = draws_.front();
                          draws_.pop_front();
                      }
                      fk::reply(srv, draw);
                  }});
    }

    // ---- key service
    handle_t open_key_channel(const app_uuid &who) {
        handle_t client = fk::connect_as(HWKEY_PORT, who);
        app_uuid peer{};
        handle_t server = accept_channel(fk::port_handle(HWKEY_PORT), &peer);
        void *ctx = nullptr;
        EXPECT_EQ(hwkey_open_channel(nullptr, server, &peer, &ctx), 0);
        key_channels_[client] = {server, ctx};
        return client;
    }
    void close_key_channel(handle_t client) {
        auto it = key_channels_.find(client);
        hwkey_close_channel(it->second.second);
        key_channels_.erase(it);
    }
    Exchange key_request(handle_t client, const Bytes &msg) {
        fk::send(client, msg);
        Exchange ex;
        auto &[server, ctx] = key_channels_[client];
        ex.rc = hwkey_serve_request(nullptr, server, ctx);
        fk::receive(client, &ex.reply);
        return ex;
    }
    // Command 0 for key_id: the status and the bytes after the header.
    uint32_t get_slot(handle_t client, const std::string &key_id, Bytes *key) {
        Bytes msg = u32s({HWKEY_CMD_GET_SLOT_KEY, 5, 0, 0, 0});
        msg.insert(msg.end(), key_id.begin(), key_id.end());
        Exchange ex = key_request(client, msg);
        *key = Bytes(ex.reply.begin() + 20, ex.reply.end());
        return word_at(ex.reply, 8);
    }

    // ---- AES service
    Exchange aes(const Bytes &msg, const app_uuid &who = tasklift_client_uuid) {
        handle_t client = fk::connect_as(HWAES_PORT, who);
        app_uuid peer{};
        handle_t server = accept_channel(fk::port_handle(HWAES_PORT), &peer);
        fk::send(client, msg);
        Exchange ex;
        ex.rc = hwaes_serve_request(nullptr, server, nullptr);
        fk::receive(client, &ex.reply);
        close_handle(server);
        fk::close(client);
        return ex;
    }
    // GCM encryption in the message with a key item of key_type; the reply's status and,
    // on success, ciphertext then tag.
    uint32_t gcm_encrypt(uint32_t key_type, const Bytes &key, const Bytes &iv, const Bytes &pt,
                         Bytes *ct_tag) {
        Request r(HWAES_MODE_GCM, true, key_type);
        r.put(hwaes_client::kKey, key);
        r.put(hwaes_client::kIv, iv);
        r.put(hwaes_client::kTextIn, pt);
        r.want(hwaes_client::kTextOut, pt.size());
        r.want(hwaes_client::kTagOut, 16);
        Exchange ex = aes(r.build());
        hwaes_client::Reply reply;
        EXPECT_TRUE(hwaes_client::parse_reply(ex.reply, r, &reply));
        *ct_tag = reply.text_out;
        ct_tag->insert(ct_tag->end(), reply.tag_out.begin(), reply.tag_out.end());
        return reply.status;
    }

    sss_test::Engine *engine_ = nullptr;
    std::array<uint8_t, 32> red_{};
    std::deque<Bytes> draws_;
    std::unique_ptr<sim::anchor::AnchorCore> anchor_;
    std::map<handle_t, std::pair<handle_t, void *>> key_channels_;
};

// A valid CBC request in the message that each case below breaks in one place.
Request base_cbc() {
    Request r(HWAES_MODE_CBC, true);
    r.put(hwaes_client::kKey, Bytes(16, 1));
    r.put(hwaes_client::kIv, Bytes(16, 2));
    r.put(hwaes_client::kTextIn, Bytes(32, 3));
    r.want(hwaes_client::kTextOut, 32);
    return r;
}

Request base_gcm(bool encrypt) {
    Request r(HWAES_MODE_GCM, encrypt);
    r.put(hwaes_client::kKey, Bytes(16, 1));
    r.put(hwaes_client::kIv, Bytes(12, 2));
    r.put(hwaes_client::kTextIn, Bytes(32, 3));
    if (!encrypt) {
        r.put(hwaes_client::kTagIn, Bytes(16, 4));
    }
    r.want(hwaes_client::kTextOut, 32);
    if (encrypt) {
        r.want(hwaes_client::kTagOut, 16);
    }
    return r;
}

struct StatusCase {
    const char *name;
    std::function<Bytes()> request;
    int want_rc;           // what hwaes_serve_request returns
    uint32_t want_status;  // ignored when no reply is expected
};

// Catches a wrong status, a reply where the channel must close, or a missing reply, for
// every refusal of the request format and of the operation's rules.
TEST_F(HwaesTest, StatusTable) {
    using namespace hwaes_client;
    const StatusCase cases[] = {
        {"good CBC", [] { return base_cbc().build(); }, 0, HWAES_STATUS_OK},
        {"header reserved",
         [] {
             auto r = base_cbc();
             r.header.reserved = 1;
             return r.build();
         },
         ERR_INVALID, 0},
        {"params reserved",
         [] {
             auto r = base_cbc();
             r.params.reserved = 1;
             return r.build();
         },
         ERR_INVALID, 0},
        {"num_handles mismatch",
         [] {
             auto r = base_cbc();
             r.num_handles = 1;
             return r.build();
         },
         ERR_INVALID, 0},
        {"unknown command",
         [] {
             auto r = base_cbc();
             r.header.cmd = 7;
             return r.build();
         },
         0, HWAES_STATUS_UNSUPPORTED},
        {"too short", [] { return Bytes(7, 0); }, ERR_BAD_LEN, 0},
        {"padding beats everything",
         [] {
             Request r(9, true, 9);
             r.params.padding = 1;
             return r.build();
         },
         0, HWAES_STATUS_UNSUPPORTED},
        {"header only",
         [] {
             return u32s({HWAES_CMD_AES, 0});
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"key missing",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"key 20 bytes",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(20, 1));
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"key type 2",
         [] {
             auto r = base_cbc();
             r.params.key_type = 2;
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"handle of 129 bytes",
         [] {
             Request r(HWAES_MODE_CBC, true, HWAES_KEY_BY_HANDLE);
             r.put(kKey, Bytes(129, 0));
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"handle not terminated",
         [] {
             Request r(HWAES_MODE_CBC, true, HWAES_KEY_BY_HANDLE);
             r.put(kKey, Bytes(32, 'a'));
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"handle nobody holds",
         [] {
             Request r(HWAES_MODE_CBC, true, HWAES_KEY_BY_HANDLE);
             Bytes h(32, 'a');
             h[31] = 0;
             r.put(kKey, h);
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_ACCESS},
        {"iv missing",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"text_out shorter",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(32));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"CBC 20 bytes of text",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(20));
             r.want(kTextOut, 20);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"CBC with a tag",
         [] {
             auto r = base_cbc();
             r.want(kTagOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"CBC with AAD",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(16));
             r.put(kAad, Bytes(5));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM 13-byte IV",
         [] {
             Request r(HWAES_MODE_GCM, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(13));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             r.want(kTagOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM 8-byte IV reaches the engine",
         [] {
             Request r(HWAES_MODE_GCM, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(8));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             r.want(kTagOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_FAILED},
        {"GCM encrypt without tag_out",
         [] {
             Request r(HWAES_MODE_GCM, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(12));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM encrypt tag_out 17",
         [] {
             Request r(HWAES_MODE_GCM, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(12));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             r.want(kTagOut, 17);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM encrypt with tag_in",
         [] {
             auto r = base_gcm(true);
             r.put(kTagIn, Bytes(16));
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM decrypt wrong tag", [] { return base_gcm(false).build(); }, 0, HWAES_STATUS_FAILED},
        {"GCM decrypt with tag_out",
         [] {
             auto r = base_gcm(false);
             r.want(kTagOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"GCM decrypt tag_in 17",
         [] {
             Request r(HWAES_MODE_GCM, false);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(12));
             r.put(kTextIn, Bytes(16));
             r.put(kTagIn, Bytes(17));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"mode 2 after the item checks",
         [] {
             auto r = base_cbc();
             r.params.mode = 2;
             return r.build();
         },
         0, HWAES_STATUS_UNSUPPORTED},
        {"descriptor reserved",
         [] {
             auto r = base_cbc();
             r.desc(kAad).reserved = 1;
             return r.build();
         },
         0, HWAES_STATUS_ACCESS},
        {"shared buffer that was not sent",
         [] {
             auto r = base_cbc();
             r.in_shm(kAad, 0, 0, 16);
             return r.build();
         },
         0, HWAES_STATUS_ACCESS},
        {"IV overlapping the key",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16, 1), 200);
             r.put(kIv, Bytes(16, 2), 208);
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"input past the message",
         [] {
             auto r = base_cbc();
             Bytes m = r.build();
             m.resize(m.size() - 1);
             return m;
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"output past 4096",
         [] {
             Request r(HWAES_MODE_CBC, true);
             r.put(kKey, Bytes(16));
             r.put(kIv, Bytes(16));
             r.put(kTextIn, Bytes(16));
             r.want(kTextOut, 16, 4081);
             return r.build();
         },
         0, HWAES_STATUS_BAD_ARGS},
        {"offset overflow",
         [] {
             auto r = base_cbc();
             Bytes m = r.build();
             hwaes_buffer_desc d = {~0ull - 4, 16, HWAES_IN_MESSAGE, 0};
             memcpy(m.data() + 8 + offsetof(hwaes_aes_params, aad), &d, sizeof(d));
             return m;
         },
         0, HWAES_STATUS_BAD_ARGS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        Exchange ex = aes(c.request());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ex.rc, c.want_rc);
        if (c.want_rc < 0) {
            EXPECT_TRUE(ex.reply.empty());
            continue;
        }
        ASSERT_GE(ex.reply.size(), 8u);
        EXPECT_EQ(ex.status(), c.want_status) << log;
        if (c.want_status != HWAES_STATUS_OK) {
            EXPECT_EQ(ex.reply.size(), 8u);
        }
    }
}

// Catches a misplaced output, a reply of the wrong length, or stale bytes in a gap.
TEST_F(HwaesTest, OutputsAtTheirOffsetsWithZeroGaps) {
    Bytes key = random_bytes(16), iv = random_bytes(12), pt = random_bytes(32);
    Request r(HWAES_MODE_GCM, true);
    r.put(hwaes_client::kKey, key);
    r.put(hwaes_client::kIv, iv);
    r.put(hwaes_client::kTextIn, pt);
    r.want(hwaes_client::kTextOut, 32, 100);
    r.want(hwaes_client::kTagOut, 16, 200);
    Exchange ex = aes(r.build());
    ASSERT_EQ(ex.status(), HWAES_STATUS_OK);
    ASSERT_EQ(ex.reply.size(), 216u);
    EXPECT_EQ(word_at(ex.reply, 0), 3u);
    EXPECT_EQ(Bytes(ex.reply.begin() + 8, ex.reply.begin() + 100), Bytes(92, 0));
    EXPECT_EQ(Bytes(ex.reply.begin() + 132, ex.reply.begin() + 200), Bytes(68, 0));
    Bytes sealed = ref_gcm_seal(key, iv, {}, pt, 16);
    EXPECT_EQ(Bytes(ex.reply.begin() + 100, ex.reply.begin() + 132),
              Bytes(sealed.begin(), sealed.begin() + 32));
    EXPECT_EQ(Bytes(ex.reply.begin() + 200, ex.reply.end()),
              Bytes(sealed.begin() + 32, sealed.end()));

    // The minimal layout: text_out at 8 gives a 40-byte reply, a tag after it 56.
    Request c = base_cbc();
    EXPECT_EQ(aes(c.build()).reply.size(), 40u);
    EXPECT_EQ(aes(base_gcm(true).build()).reply.size(), 56u);
}

// Catches bytes of an earlier request left behind in the service's request and reply
// buffers: after a long request, a failed decryption that wrote its output and a full
// reply, a short request still reads zeros past its end and a reply's gaps are zeros.
TEST_F(HwaesTest, NothingOfAnEarlierRequestStaysInItsBuffers) {
    Bytes key = random_bytes(32), iv = random_bytes(12), pt = random_bytes(1024);
    Request full(HWAES_MODE_GCM, true);
    full.put(hwaes_client::kKey, key);
    full.put(hwaes_client::kIv, iv);
    full.put(hwaes_client::kTextIn, pt);
    full.want(hwaes_client::kTextOut, 1024);
    full.want(hwaes_client::kTagOut, 16);
    ASSERT_EQ(aes(full.build()).status(), HWAES_STATUS_OK);
    Request bad_tag(HWAES_MODE_GCM, false);
    bad_tag.put(hwaes_client::kKey, key);
    bad_tag.put(hwaes_client::kIv, iv);
    bad_tag.put(hwaes_client::kTextIn, pt);
    bad_tag.put(hwaes_client::kTagIn, Bytes(16, 0));
    bad_tag.want(hwaes_client::kTextOut, 1024);
    Exchange failed = aes(bad_tag.build());
    ASSERT_EQ(failed.status(), HWAES_STATUS_FAILED);
    EXPECT_EQ(failed.reply.size(), 8u);

    // A request refused for its reserved word, then one of the 8-byte header alone: its
    // parameters read as zeros (not that reserved word), so it is answered: no key.
    Request reserved = full;
    reserved.params.reserved = 1;
    EXPECT_EQ(aes(reserved.build()).rc, ERR_INVALID);
    Bytes short_req = full.build();
    short_req.resize(8);
    Exchange ex = aes(short_req);
    EXPECT_EQ(ex.rc, 0);
    EXPECT_EQ(ex.status(), HWAES_STATUS_BAD_ARGS);

    Request gap(HWAES_MODE_GCM, true);
    gap.put(hwaes_client::kKey, key);
    gap.put(hwaes_client::kIv, iv);
    gap.put(hwaes_client::kTextIn, Bytes(pt.begin(), pt.begin() + 16));
    gap.want(hwaes_client::kTextOut, 16, 600);
    gap.want(hwaes_client::kTagOut, 16, 1200);
    ex = aes(gap.build());
    ASSERT_EQ(ex.status(), HWAES_STATUS_OK);
    ASSERT_EQ(ex.reply.size(), 1216u);
    EXPECT_EQ(Bytes(ex.reply.begin() + 8, ex.reply.begin() + 600), Bytes(592, 0));
    EXPECT_EQ(Bytes(ex.reply.begin() + 616, ex.reply.begin() + 1200), Bytes(584, 0));
}

// Catches in-message results that differ from BoringSSL for any key size, direction, AAD
// or tag length the service accepts, up to the message's limits.
TEST_F(HwaesTest, InMessageResultsMatchBoringSsl) {
    struct Case {
        size_t key_len, text_len, aad_len, tag_len;
    } cases[] = {{16, 16, 0, 16},
                 {24, 48, 13, 12},
                 {32, 1024, 100, 16},
                 {32, 1936, 0, 1},
                 {16, 2000, 20, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_len);
        Bytes key = random_bytes(c.key_len), iv = random_bytes(12), aad = random_bytes(c.aad_len);
        Bytes pt = random_bytes(c.text_len);
        Request r(HWAES_MODE_GCM, true);
        r.put(hwaes_client::kKey, key);
        r.put(hwaes_client::kIv, iv);
        if (c.aad_len) {
            r.put(hwaes_client::kAad, aad);
        }
        r.put(hwaes_client::kTextIn, pt);
        r.want(hwaes_client::kTextOut, pt.size());
        r.want(hwaes_client::kTagOut, c.tag_len);
        Exchange ex = aes(r.build());
        hwaes_client::Reply reply;
        ASSERT_TRUE(hwaes_client::parse_reply(ex.reply, r, &reply));
        ASSERT_EQ(reply.status, HWAES_STATUS_OK);
        Bytes want = ref_gcm_seal(key, iv, aad, pt, c.tag_len);
        Bytes got = reply.text_out;
        got.insert(got.end(), reply.tag_out.begin(), reply.tag_out.end());
        EXPECT_EQ(got, want);

        // And back, with the tag.
        Request d(HWAES_MODE_GCM, false);
        d.put(hwaes_client::kKey, key);
        d.put(hwaes_client::kIv, iv);
        if (c.aad_len) {
            d.put(hwaes_client::kAad, aad);
        }
        d.put(hwaes_client::kTextIn, reply.text_out);
        d.put(hwaes_client::kTagIn, reply.tag_out);
        d.want(hwaes_client::kTextOut, pt.size());
        ex = aes(d.build());
        ASSERT_TRUE(hwaes_client::parse_reply(ex.reply, d, &reply));
        ASSERT_EQ(reply.status, HWAES_STATUS_OK);
        EXPECT_EQ(reply.text_out, pt);

        if (c.text_len % 16 == 0) {
            Bytes iv16 = random_bytes(16);
            Request e(HWAES_MODE_CBC, false);
            e.put(hwaes_client::kKey, key);
            e.put(hwaes_client::kIv, iv16);
            e.put(hwaes_client::kTextIn, pt);
            e.want(hwaes_client::kTextOut, pt.size());
            ex = aes(e.build());
            ASSERT_TRUE(hwaes_client::parse_reply(ex.reply, e, &reply));
            ASSERT_EQ(reply.status, HWAES_STATUS_OK);
            EXPECT_EQ(reply.text_out, ref_cbc(key, iv16, pt, false));
        }
    }
}

// Catches a fault that the engine model and BoringSSL would share: the service's in-message
// results against published known answers, CBC both ways and GCM with a full and a cut tag.
TEST_F(HwaesTest, InMessageKnownAnswers) {
    auto run = [&](const Request &r, hwaes_client::Reply *reply) {
        Exchange ex = aes(r.build());
        ASSERT_TRUE(hwaes_client::parse_reply(ex.reply, r, reply));
        ASSERT_EQ(reply->status, HWAES_STATUS_OK);
    };
    for (const auto &v : velka_test::kCbcVectors) {
        SCOPED_TRACE(v.key);
        Bytes pt = hex(velka_test::kCbcPt), ct = hex(v.ct);
        for (bool encrypt : {true, false}) {
            Request r(HWAES_MODE_CBC, encrypt);
            r.put(hwaes_client::kKey, hex(v.key));
            r.put(hwaes_client::kIv, hex(velka_test::kCbcIv));
            r.put(hwaes_client::kTextIn, encrypt ? pt : ct);
            r.want(hwaes_client::kTextOut, pt.size());
            hwaes_client::Reply reply;
            run(r, &reply);
            EXPECT_EQ(reply.text_out, encrypt ? ct : pt);
        }
    }
    for (const auto &v : velka_test::kGcmVectors) {
        SCOPED_TRACE(v.ct);
        Bytes pt = hex(v.pt), ct = hex(v.ct), tag = hex(v.tag);
        // The vector's key, IV and AAD, the text in, and room for the text out.
        auto gcm = [&](bool encrypt, const Bytes &text) {
            Request r(HWAES_MODE_GCM, encrypt);
            r.put(hwaes_client::kKey, hex(v.key));
            r.put(hwaes_client::kIv, hex(v.iv));
            if (*v.aad) {
                r.put(hwaes_client::kAad, hex(v.aad));
            }
            r.put(hwaes_client::kTextIn, text);
            r.want(hwaes_client::kTextOut, text.size());
            return r;
        };
        for (size_t tag_len : {16u, 12u}) {
            Bytes cut(tag.begin(), tag.begin() + (long)tag_len);
            Request e = gcm(true, pt);
            e.want(hwaes_client::kTagOut, tag_len);
            hwaes_client::Reply reply;
            run(e, &reply);
            EXPECT_EQ(reply.text_out, ct);
            EXPECT_EQ(reply.tag_out, cut);

            Request d = gcm(false, ct);
            d.put(hwaes_client::kTagIn, cut);
            run(d, &reply);
            EXPECT_EQ(reply.text_out, pt);
        }
    }
}

// Catches a handle slot that hands out no handle, resolves to the wrong key, or (for the
// fuse key) ends the program on the key description's size check: each of the five
// sources against the key computed independently.
TEST_F(HwaesTest, EachHandleSlotResolvesToItsKey) {
    // The tasklift key derived through the anchor core is the shared 16-byte versioned key
    // of the tasklift client, running version 5, context "tasklift_encryption_key".
    handle_t derive = open_key_channel(tasklift_client_uuid);
    Bytes ctx = Bytes{'t', 'a', 's', 'k', 'l', 'i', 'f', 't', '_', 'e', 'n', 'c',
                      'r', 'y', 'p', 't', 'i', 'o', 'n', '_', 'k', 'e', 'y', 0};
    Bytes msg = u32s({HWKEY_CMD_DERIVE_VERSIONED_KEY, 1, 0, 1, HWKEY_ROLLBACK_RUNNING, 5, 0, 0, 0,
                      0, 0, 0, 0, HWKEY_SHARED_KEY, 16});
    msg.insert(msg.end(), ctx.begin(), ctx.end());
    Exchange derived = key_request(derive, msg);
    ASSERT_EQ(word_at(derived.reply, 8), 0u);
    Bytes tasklift_key2(derived.reply.begin() + 60, derived.reply.end());

    struct Slot {
        const app_uuid *owner;
        const char *key_id;
        Bytes key;
    } slots[] = {
        {&tasklift_client_uuid, "com.corvale.velka.tasklift.encrypt.key.0",
         Bytes(red_.begin(), red_.end())},
        {&tasklift_client_uuid, "com.corvale.velka.tasklift.encrypt.key.1", hex(kTaskliftKey1Hex)},
        {&tasklift_client_uuid, "com.corvale.velka.tasklift.encrypt.key.2", tasklift_key2},
        {&mienward_client_uuid, "com.corvale.velka.mienward.encrypt.key.0",
         Bytes(red_.begin(), red_.end())},
        {&mienward_client_uuid, "com.corvale.velka.mienward.encrypt.key.1", hex(kMienwardKey1Hex)},
    };
    for (const auto &s : slots) {
        SCOPED_TRACE(s.key_id);
        handle_t owner = open_key_channel(*s.owner);
        Bytes token;
        ASSERT_EQ(get_slot(owner, s.key_id, &token), 0u);
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token[31], 0);
        EXPECT_EQ(std::count(token.begin(), token.begin() + 31, 0), 0);
        Bytes iv = random_bytes(12), pt = random_bytes(64), got;
        ASSERT_EQ(gcm_encrypt(HWAES_KEY_BY_HANDLE, token, iv, pt, &got), HWAES_STATUS_OK);
        EXPECT_EQ(got, ref_gcm_seal(s.key, iv, {}, pt, 16));
    }
    EXPECT_FALSE(engine_->keymgr().key_present());
}

// Catches a second handle for an issued slot, a handle that outlives its channel, a token
// reused after the owner closed, or a handle resolved for a reader other than the AES
// service.
TEST_F(HwaesTest, HandleLifecycle) {
    const std::string slot = "com.corvale.velka.tasklift.encrypt.key.1";
    handle_t first = open_key_channel(tasklift_client_uuid);
    handle_t second = open_key_channel(tasklift_client_uuid);
    Bytes token, other;
    ASSERT_EQ(get_slot(first, slot, &token), 0u);
    EXPECT_EQ(get_slot(second, slot, &other), (uint32_t)HWKEY_STATUS_EXISTS);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(get_slot(first, slot, &other), (uint32_t)HWKEY_STATUS_EXISTS);

    // The owner itself can't read the key behind its handle through command 0.
    Bytes key;
    EXPECT_EQ(get_slot(first, std::string(token.begin(), token.begin() + 31), &key),
              (uint32_t)HWKEY_STATUS_NOT_FOUND);
    EXPECT_TRUE(key.empty());
    // Another client can't obtain the slot.
    handle_t stranger = open_key_channel(mienward_client_uuid);
    EXPECT_EQ(get_slot(stranger, slot, &other), (uint32_t)HWKEY_STATUS_NOT_FOUND);

    Bytes iv = random_bytes(12), pt = random_bytes(16), out;
    EXPECT_EQ(gcm_encrypt(HWAES_KEY_BY_HANDLE, token, iv, pt, &out), HWAES_STATUS_OK);
    // A token that differs in its last character does not resolve.
    // (Token bytes are 1 to 255; this maps each to another one of them. Flipping the low
    // bit and mending a zero to 1 gave the token back whenever its byte was 1.)
    Bytes wrong = token;
    wrong[30] = (uint8_t)(token[30] % 255 + 1);
    EXPECT_EQ(gcm_encrypt(HWAES_KEY_BY_HANDLE, wrong, iv, pt, &out), HWAES_STATUS_ACCESS);

    close_key_channel(first);
    EXPECT_EQ(gcm_encrypt(HWAES_KEY_BY_HANDLE, token, iv, pt, &out), HWAES_STATUS_ACCESS);
    Bytes renewed;
    ASSERT_EQ(get_slot(second, slot, &renewed), 0u);
    EXPECT_NE(renewed, token);
    EXPECT_EQ(gcm_encrypt(HWAES_KEY_BY_HANDLE, renewed, iv, pt, &out), HWAES_STATUS_OK);
}

// Catches a token that keeps zero bytes or mixes two draws: a draw with only 30 non-zero
// bytes is dropped and the token is the first 31 bytes of the next draw.
TEST_F(HwaesTest, TokenStartsOverAfterAShortDraw) {
    Bytes short_draw(34, 0);
    for (int i = 0; i < 30; i++) {
        short_draw[i * 34 / 30] = (uint8_t)(0x80 + i);
    }
    Bytes full = random_bytes(34);
    for (auto &b : full) {
        b |= 1;
    }
    draws_ = {short_draw, full};
    handle_t owner = open_key_channel(tasklift_client_uuid);
    Bytes token;
    ASSERT_EQ(get_slot(owner, "com.corvale.velka.tasklift.encrypt.key.0", &token), 0u);
    Bytes want(full.begin(), full.begin() + 31);
    want.push_back(0);
    EXPECT_EQ(token, want);
}

// Catches a failed random draw leaving a node behind (the slot would be stuck at status 6).
TEST_F(HwaesTest, FailedDrawIssuesNothing) {
    fk::serve(kHwrngPort, {[](handle_t srv, const fk::Bytes &) { fake_kernel::close(srv); }});
    handle_t owner = open_key_channel(tasklift_client_uuid);
    Bytes token;
    testing::internal::CaptureStderr();
    uint32_t status = get_slot(owner, "com.corvale.velka.tasklift.encrypt.key.0", &token);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_GE((int32_t)status, -50);
    EXPECT_LT((int32_t)status, 0);
    serve_hwrng();
    EXPECT_EQ(get_slot(owner, "com.corvale.velka.tasklift.encrypt.key.0", &token), 0u);
}

// Catches the spare rows not ORed into the fuse key material, or the wrong rows read.
TEST_F(HwaesTest, FuseKeyMaterialOrsTheSpareRows) {
    Bytes fuse(4096, 0);
    for (int i = 0; i < 32; i++) {
        fuse[i] = (uint8_t)i;
    }
    host::install_memory_region(FUSE_SW_CUSTOM_CONFIG_1, fuse, true);
    Bytes &spare = fake_regions::memory(FUSE_CORSEL_SPARE);
    for (int i = 0; i < 16; i++) {
        spare[0x10 + i] = (uint8_t)(0x0f ^ (i * 17));
        spare[0x50 + i] = (uint8_t)~spare[0x10 + i];
        spare[0x20 + i] = 0x77;  // neither row
    }
    uint8_t buf[HWAES_FUSE_KEY_DESC_MAX];
    size_t len = 0;
    ASSERT_EQ(get_bk_key(buf, sizeof(buf), &len), 0);
    ASSERT_EQ(len, 52u);
    EXPECT_EQ(word_at(Bytes(buf, buf + 4), 0), KEY_DESC_FUSE);
    EXPECT_EQ(Bytes(buf + 4, buf + 36), Bytes(fuse.begin(), fuse.begin() + 32));
    EXPECT_EQ(Bytes(buf + 36, buf + 52), Bytes(16, 0xff));

    host::fail_region_map(FUSE_CORSEL_SPARE, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_bk_key(buf, sizeof(buf), &len), HWKEY_STATUS_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to map FUSE_CORSEL_SPARE."),
              std::string::npos);
    host::fail_region_map(FUSE_CORSEL_SPARE, false);
}

// Catches an unwrapped key written past a short output space.
TEST_F(HwaesTest, WrappedKeyNeedsItsOutputSpace) {
    size_t count = 0;
    const key_slot *slots = hwkey_slot_table(&count);
    ASSERT_EQ(count, 8u);
    const auto *src = (const opaque_key_source *)slots[7].priv;
    uint8_t buf[20];
    size_t len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_derived_key_opaque_adapter(src, buf, sizeof(buf), &len), HWKEY_STATUS_BAD_LENGTH);
    std::string log = testing::internal::GetCapturedStderr();
    size_t space = log.find("Not enough space in output buffer");
    EXPECT_NE(space, std::string::npos);
    EXPECT_NE(log.find("get_swk_key failed", space), std::string::npos);
}

// Catches a short handle item at the very end of the request being compared over 32 bytes
// (reading past the request; AddressSanitizer reports it).
TEST_F(HwaesTest, ShortHandleItemAtTheEndOfTheRequest) {
    // The key is the first input, so it alone lies at the end; the rest is absent.
    Request k(HWAES_MODE_GCM, true, HWAES_KEY_BY_HANDLE);
    k.put(hwaes_client::kKey, Bytes{'x', 0}, HWAES_MAX_MSG_SIZE - 2);
    Bytes msg = k.build();
    ASSERT_EQ(msg.size(), HWAES_MAX_MSG_SIZE);
    testing::internal::CaptureStderr();
    Exchange ex = aes(msg);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ex.status(), HWAES_STATUS_ACCESS) << log;
}

}  // namespace

// Catches a populating hint on a buffer the engine reads (in place, or an output buffer that
// also holds an input), a missed hint on a buffer it only writes, an absent item that still
// counts, and a shift past the handle bits for an index out of range.
TEST(HwaesWriteFirst, OnlyBuffersHoldingOutputsAlone) {
    using hwaes_client::Item;
    struct Placement {
        Item item;
        uint32_t shm;
        uint64_t len;
    };
    struct Case {
        const char *name;
        std::vector<Placement> items;
        uint32_t want;
    } cases[] = {
        {"all in the message", {}, 0},
        {"in place", {{hwaes_client::kTextIn, 0, 4096}, {hwaes_client::kTextOut, 0, 4096}}, 0},
        {"out of place", {{hwaes_client::kTextIn, 0, 4096}, {hwaes_client::kTextOut, 1, 4096}}, 2},
        {"tag alone in a third buffer",
         {{hwaes_client::kTextIn, 0, 16},
          {hwaes_client::kTextOut, 0, 16},
          {hwaes_client::kAad, 1, 16},
          {hwaes_client::kTagOut, 2, 16}},
         4},
        {"outputs beside an input",
         {{hwaes_client::kTextIn, 0, 16},
          {hwaes_client::kTextOut, 1, 16},
          {hwaes_client::kTagOut, 2, 16},
          {hwaes_client::kIv, 1, 12},
          {hwaes_client::kTagIn, 2, 16}},
         0},
        {"an absent input in the output's buffer",
         {{hwaes_client::kTextIn, 0, 16},
          {hwaes_client::kTextOut, 1, 16},
          {hwaes_client::kKey, 1, 0}},
         2},
        {"indices past the handles",
         {{hwaes_client::kTextOut, HWAES_MAX_SHM_HANDLES, 16}, {hwaes_client::kTagOut, 31, 16}},
         0},
        {"the last handle", {{hwaes_client::kTextOut, HWAES_MAX_SHM_HANDLES - 1, 16}}, 0x80},
    };
    for (const Case &c : cases) {
        Request r(HWAES_MODE_GCM, true);
        for (const Placement &p : c.items) {
            r.in_shm(p.item, p.shm, 0, p.len);
        }
        EXPECT_EQ(hwaes_write_first_shms(&r.params), c.want) << c.name;
    }
}
