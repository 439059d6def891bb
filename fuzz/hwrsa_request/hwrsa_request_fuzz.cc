// Fuzzes hwrsa_serve_request with arbitrary messages: the header checks, descriptor
// resolution, the operations' checks, the paddings and the public-key unit of the SSS
// engine model. Whatever the bytes, the service must answer or close without crashing; an
// answer must be one reply of 8 to 4096 bytes that echoes the command with bit 0 set, and a
// closed channel gets no reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/vaultcore/deploy_config.h"
#include "app/vaultcore/hwrsa/srv.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/common/sss_test_engine.h"

namespace fk = fake_kernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HWRSA_MAX_MSG_SIZE + 16) {
        return 0;
    }
    static sss_test::Engine &engine = sss_test::Engine::get();  // brought up once
    (void)engine;
    fk::reset();
    handle_t port = create_port(HWRSA_PORT, 1, HWRSA_MAX_MSG_SIZE, PORT_FROM_SECURE_APPS);
    handle_t client = fk::connect_as(HWRSA_PORT, *deploy_hwrsa_clients[size % 2]);
    app_uuid peer{};
    handle_t server = accept_channel(port, &peer);
    fk::send(client, fk::Bytes(data, data + size));
    int rc = hwrsa_serve_request(nullptr, server, nullptr);
    fk::Bytes reply;
    bool replied = fk::receive(client, &reply);
    if (rc >= 0 && (!replied || reply.size() < 8 || reply.size() > HWRSA_MAX_MSG_SIZE)) {
        abort();
    }
    if (rc < 0 && replied) {
        abort();
    }
    if (replied) {
        uint32_t cmd = 0, req_cmd = 0;
        memcpy(&cmd, reply.data(), 4);
        memcpy(&req_cmd, data, 4);
        if (cmd != (req_cmd | 1u) || fk::receive(client, &reply)) {
            abort();
        }
    }
    return 0;
}
