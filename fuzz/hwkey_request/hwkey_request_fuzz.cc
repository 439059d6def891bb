// Fuzzes hwkey_serve_request with arbitrary messages from an admitted client: the first
// input byte picks the client, the rest is the message. The CDT and anchor-core ports are
// played in-process (the anchor core by the simulated peer's logic), the engine by its
// model. Whatever the bytes, the service must answer or close without crashing, and a
// reply must fit the port's message size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/vaultcore/crypto/sss/sss_driver.h"
#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwkey_msg.h"
#include "app/vaultcore/hwkey_srv.h"
#include "lib/cdt/cdt.h"
#include "lib/lpb_tesh/lpb_tesh.h"
#include "platform/vipc/fake_kernel.h"
#include "sim/devices/sss/sss_engine.h"
#include "sim/peers/anchor/anchor_core.h"
#include "tests/common/sss_test_engine.h"

namespace fk = fake_kernel;

namespace {

void bring_up_engine() {
    if (sss_test::Engine::get().init_status() != 0) {
        abort();
    }
}

void serve_peers(sim::anchor::AnchorCore *anchor) {
    fk::serve(CDT_SERVICE_PORT, {[](handle_t srv, const fk::Bytes &req) {
                  uint32_t reply[6] = {3, 0, 0, 0, 0, 0};
                  if (req.size() >= 12) {
                      memcpy(&reply[2], req.data() + 8, 4);
                  }
                  fk::reply(srv, fk::Bytes((uint8_t *)reply, (uint8_t *)reply + sizeof(reply)));
              }});
    fk::serve(LPB_TESH_PORT, {[anchor](handle_t srv, const fk::Bytes &req) {
                  auto a = anchor->handle(req);
                  if (a.kind == sim::anchor::Answer::kReply) {
                      fk::reply(srv, a.bytes);
                  }
              }});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 + HWKEY_MAX_MSG_SIZE + 16) {
        return 0;
    }
    bring_up_engine();
    fk::reset();
    // Drop an anchor-core channel of the previous input (its handle died with the reset).
    (void)lpb_tesh_get_version(true);
    static sim::anchor::AnchorCore anchor(nlohmann::json::object());
    serve_peers(&anchor);

    const app_uuid &who = *deploy_hwkey_clients[data[0] % DEPLOY_HWKEY_CLIENT_COUNT];
    handle_t port = create_port(HWKEY_PORT, 1, HWKEY_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    handle_t client = fk::connect_as(HWKEY_PORT, who);
    app_uuid peer{};
    handle_t server = accept_channel(port, &peer);
    void *ctx = nullptr;
    if (hwkey_open_channel(nullptr, server, &peer, &ctx) != 0) {
        abort();
    }
    fk::send(client, fk::Bytes(data + 1, data + size));
    int rc = hwkey_serve_request(nullptr, server, ctx);
    fk::Bytes reply;
    bool replied = fk::receive(client, &reply);
    if (rc >= 0 && (!replied || reply.size() > HWKEY_MAX_MSG_SIZE || reply.size() < 12)) {
        abort();
    }
    hwkey_close_channel(ctx);
    return 0;
}
