// Fuzzes irisgate's request handling end to end: each input is one message on the
// service's channel (cut to the port's 32-byte limit, as the kernel would refuse more),
// handled by the real event loop, checks and handlers over the fake kernel, with camera
// block models behind the register accesses and the SMC service's own logic on its port.
//
// Oracle: a message that can't be received (shorter than 8 or longer than 20 bytes) gets no
// reply and a closed channel; any other gets one 4-byte status equal to the status the
// checks below compute independently, and 0 for a valid request, whose LDFW calls succeed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <velka/vipc.h>

#include "app/irisgate/irisgate_srv.h"
#include "app/irisgate/plat/qv/plat.h"
#include "platform/vipc/fake_kernel.h"
#include "platform/vipc/fake_regions.h"
#include "sim/devices/camera/camera_block.h"
#include "sim/peers/smc/ldfw.h"

namespace fk = fake_kernel;

namespace {

const uint32_t kIds[] = {1, 2, 3, 8, 6, 9, 4, 7, 10, 5, 13, 12};

struct Env {
    vipc_handle_set *hset = nullptr;
    handle_t client = NO_HANDLE;
    sim::smc::Ldfw ldfw{nlohmann::json::object()};

    Env() {
        for (const reg_block &b : reg_block_table) {
            sim::ModelEnv env;
            env.region = b.io_id;
            host::install_model_region(b.io_id, std::make_shared<sim::CameraBlockModel>(
                                                    nlohmann::json{{"block", b.name}}, env));
        }
        check(irisgate_map_blocks() == 0, "map");
        fk::serve(SMC_PORT, {[this](handle_t srv, const fk::Bytes &req) {
                      sim::smc::Action a = ldfw.handle(req.data(), req.size(), nullptr);
                      fk::reply(srv, a.reply);
                  }});
        check(vipc_hset_create(&hset) == 0, "hset");
        check(vipc_add_service(hset, &irisgate_port, 1, IRISGATE_MAX_CHANNELS,
                               &irisgate_callbacks) == 0,
              "service");
        connect();
    }

    void connect() {
        client = fk::connect_as(IRISGATE_PORT, app_uuid{});
        run();
        check(fk::accepted(client), "accepted");
    }

    void run() {
        check(vipc_event_loop(hset) == ERR_TIME_LIMIT, "loop");
    }

    static void check(bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "irisgate_request_fuzz: %s\n", what);
            std::abort();
        }
    }
};

uint32_t word(const uint8_t *msg, size_t size, size_t index) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && index * 4 + i < size; i++) {
        w |= static_cast<uint32_t>(msg[index * 4 + i]) << (8 * i);
    }
    return w;
}

int32_t expected_status(const uint8_t *msg, size_t size) {
    if (word(msg, size, 0) != 0x3e0eac1cu) {
        return -8;
    }
    if (word(msg, size, 1) != 0x5ec10000u) {
        return -30;
    }
    if (size != 20) {
        return -8;
    }
    bool known = false;
    for (uint32_t id : kIds) {
        known = known || id == word(msg, size, 2);
    }
    uint32_t op = word(msg, size, 4);
    if (!known || word(msg, size, 3) > 7 || (op != 1 && op != 2)) {
        return -8;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env *env = new Env();
    if (size > IRISGATE_MSG_MAX_SIZE) {
        size = IRISGATE_MSG_MAX_SIZE;
    }
    fk::send(env->client, fk::Bytes(data, data + size));
    env->run();
    fk::Bytes reply;
    bool replied = fk::receive(env->client, &reply);
    if (size < 8 || size > 20) {
        Env::check(!replied && fk::peer_closed(env->client), "unreadable message answered");
        fk::close(env->client);
        env->connect();
        return 0;
    }
    Env::check(replied && reply.size() == 4, "no 4-byte reply");
    int32_t status = 0;
    std::memcpy(&status, reply.data(), 4);
    Env::check(status == expected_status(data, size), "wrong status");
    return 0;
}
