// Fuzzes hwaes_serve_request with arbitrary messages (no memory handles): header checks,
// descriptor resolution, the operation's rules, opaque-handle resolution and the engine.
// One handle is issued before the first input, from a random source that answers 0x41
// bytes, so the token "AAA...A" resolves (to the fuse key, a black key). Whatever the
// bytes, the service must answer or close without crashing, and an answer must be a whole
// reply that fits the port.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwaes/srv.h"
#include "app/vaultcore/hwkey_dev.h"
#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/hwkey_srv.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "platform/vipc/fake_regions.h"
#include "sim/devices/sss/keymgr_unit.h"
#include "sim/devices/sss/sss_engine.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/sss_test_engine.h"

namespace fk = fake_kernel;

namespace {

void serve_peers(sim::anchor::AnchorCore *anchor) {
    fk::serve("com.corvale.velka.hwrng", {[](handle_t srv, const fk::Bytes &req) {
                  uint32_t count = 0;
                  if (req.size() >= 4) {
                      memcpy(&count, req.data(), 4);
                  }
                  fk::reply(srv, fk::Bytes(count, 0x41));
              }});
    fk::serve(LPB_TESH_PORT, {[anchor](handle_t srv, const fk::Bytes &req) {
                  auto a = anchor->handle(req);
                  if (a.kind == sim::anchor::Answer::kReply) {
                      fk::reply(srv, a.bytes);
                  }
              }});
}

// The engine, the stored key material (a valid black key in the fuses), the key slots,
// and one issued handle for the fuse-key slot of the tasklift client.
void bring_up() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    if (sss_test::Engine::get().init_status() != 0) {
        abort();
    }
    std::array<uint8_t, 32> red{};
    sim::sss::BlackKey black = sss_test::wrap(red);
    std::vector<uint8_t> fuse(4096, 0), rom(4096, 0);
    memcpy(fuse.data(), black.data(), 32);
    // The spare rows are the engine's region 23, mapped by the bring-up: changed in place.
    memcpy(fake_regions::memory(FUSE_CORSEL_SPARE).data() + 0x10, black.data() + 32, 16);
    host::install_memory_region(FUSE_SW_CUSTOM_CONFIG_1, fuse, true);
    host::install_memory_region(ROM_HEAP, rom, true);
    hwkey_install_keys();

    static sim::anchor::AnchorCore anchor(nlohmann::json::object());
    serve_peers(&anchor);
    handle_t port = create_port(HWKEY_PORT, 1, HWKEY_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    handle_t client = fk::connect_as(HWKEY_PORT, tasklift_client_uuid);
    app_uuid peer{};
    handle_t server = accept_channel(port, &peer);
    void *state = nullptr;  // kept open for the whole run: the handle stays issued
    if (hwkey_open_channel(nullptr, server, &peer, &state) != 0) {
        abort();
    }
    const char key_id[] = "com.corvale.velka.tasklift.encrypt.key.0";
    uint32_t hdr[5] = {HWKEY_CMD_GET_SLOT_KEY, 1, 0, 0, 0};
    fk::Bytes msg((uint8_t *)hdr, (uint8_t *)hdr + sizeof(hdr));
    msg.insert(msg.end(), key_id, key_id + sizeof(key_id) - 1);
    fk::send(client, msg);
    hwkey_serve_request(nullptr, server, state);
    fk::Bytes reply;
    if (!fk::receive(client, &reply) || reply.size() != 52 || reply[8] != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HWAES_MAX_MSG_SIZE + 16) {
        return 0;
    }
    bring_up();
    fk::reset();
    (void)lpb_tesh_get_version(true);  // forget the anchor-core channel of the last input
    static sim::anchor::AnchorCore anchor(nlohmann::json::object());
    serve_peers(&anchor);

    handle_t port = create_port(HWAES_PORT, 1, HWAES_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    handle_t client = fk::connect_as(HWAES_PORT, *deploy_hwaes_clients[size % 4]);
    app_uuid peer{};
    handle_t server = accept_channel(port, &peer);
    fk::send(client, fk::Bytes(data, data + size));
    int rc = hwaes_serve_request(nullptr, server, nullptr);
    fk::Bytes reply;
    bool replied = fk::receive(client, &reply);
    if (rc >= 0 && (!replied || reply.size() < 8 || reply.size() > HWAES_MAX_MSG_SIZE)) {
        abort();
    }
    if (rc < 0 && replied) {
        abort();
    }
    if (replied) {
        uint32_t cmd = 0;
        memcpy(&cmd, reply.data(), 4);
        uint32_t req_cmd = 0;
        memcpy(&req_cmd, data, 4);
        if (cmd != (req_cmd | 1u)) {
            abort();
        }
    }
    return 0;
}
