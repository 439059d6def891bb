// Fuzzes the vidl request parser of fusewarden's stubs: one arbitrary message on the
// boot-done port or on an IOtpMgr port, through libvipc and the in-process fake kernel.
// Every message must end in either no reply and a closed channel, or exactly one reply:
// the 12-byte header with cmd | 1, followed by the method's result only when rc is 0.
// A method runs only behind a reply that carries its own rc, never -30 or -32 of the stub.
#include <cstdint>
#include <cstring>
#include <vector>

#include <velka/types.h>
#include <velka/vipc.h>

#include "app/fusewarden/boot_done.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/fusewarden/recording_otp_mgr.h"

namespace fk = fake_kernel;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    fk::reset();
    boot_done_flag = false;
    static RecordingOtpMgr mgr;
    mgr.calls.clear();
    mgr.rc = (data[0] & 0x2) != 0 ? 0x212 : 0;
    VidlService *service = (data[0] & 1) != 0 ? static_cast<VidlService *>(boot_done_service())
                                              : static_cast<VidlService *>(&mgr);
    std::vector<uint8_t> msg(data + 1, data + size);
    if (msg.size() > service->port.msg_max_size) {
        msg.resize(service->port.msg_max_size);
    }

    vipc_handle_set *hset = nullptr;
    check(vipc_hset_create(&hset) == 0);
    check(vipc_add_service(hset, &service->port, 1, service->channel_limit, service->callbacks) ==
          0);
    app_uuid peer = {};
    handle_t client = fk::connect_as(service->port.name, peer);
    vipc_event_loop(hset);
    fk::send(client, msg);
    vipc_event_loop(hset);

    std::vector<uint8_t> reply;
    bool got = fk::receive(client, &reply);
    // A method runs only for a frame the stub accepted, so a malformed frame can never reach
    // a fuse write: the method's own rc is the only rc a reply may carry after a call.
    const bool method_ran = !mgr.calls.empty() || boot_done_flag;
    if (!got) {
        check(fk::peer_closed(client));
        check(!method_ran);
    } else {
        check(reply.size() >= 12 && reply.size() <= 12 + VIDL_MAX_RESULT_SIZE);
        uint32_t cmd = 0;
        uint32_t reserved = 0;
        int32_t rc = 0;
        memcpy(&cmd, reply.data(), 4);
        memcpy(&reserved, reply.data() + 4, 4);
        memcpy(&rc, reply.data() + 8, 4);
        uint32_t req_cmd = 0;
        check(msg.size() >= 8);
        memcpy(&req_cmd, msg.data(), 4);
        check(cmd == (req_cmd | 1u) && reserved == 0);
        check(rc == 0 || reply.size() == 12);
        if (rc == ERR_CMD_UNKNOWN || rc == ERR_BAD_LEN) {
            check(!method_ran);
        } else {
            check(method_ran);
            check(service != &mgr || rc == mgr.rc);
        }
        check(!fk::receive(client, &reply));
    }
    check(mgr.calls.size() <= 1);
    fk::close(client);
    vipc_event_loop(hset);
    // Each input registers afresh; the set takes the service's record with it.
    vipc_hset_destroy(hset);
    return 0;
}
