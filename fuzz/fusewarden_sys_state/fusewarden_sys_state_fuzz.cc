// Fuzzes the system-state server: one arbitrary message on "com.corvale.velka.system-state"
// over fuse and ROM contents taken from the input, through libvipc and the fake kernel.
// A message ends in no reply and a closed channel, an 8-byte reply with a non-zero result,
// or a 24-byte reply with result 0 for a flag 1 to 4.
#include <cstdint>
#include <cstring>
#include <vector>

#include <velka/mem.h>
#include <velka/vipc.h>

#include "app/fusewarden/sys_state_setup_otp.h"
#include "app/fusewarden/sys_state_srv.h"
#include "platform/vipc/fake_kernel.h"
#include "tests/fusewarden/fake_cdt.h"

namespace fk = fake_kernel;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

alignas(4) uint8_t fuses1[4096];
alignas(4) uint8_t fuses2[4096];
alignas(4) uint8_t rom[4096];

const port_access kSecure = {PORT_FROM_SECURE_APPS, 0, nullptr, nullptr};
const port_def kPort = {"com.corvale.velka.system-state", 32, 1, &kSecure, nullptr};
const service_callbacks kCallbacks = {nullptr, sys_state_srv_on_message, nullptr, nullptr, nullptr};

// The input's first byte drives the fuses, ROM and CDT flag; the rest is the message.
void fill_inputs(uint8_t knobs) {
    memset(fuses1, 0, sizeof(fuses1));
    memset(fuses2, 0, sizeof(fuses2));
    memset(rom, 0, sizeof(rom));
    fuses1[2] = knobs & 1;            // secure boot
    fuses2[8] = (knobs & 2) << 2;     // status bit 3
    fuses2[0x48] = (knobs & 4) << 4;  // status bit 6
    rom[0x72b] = (knobs >> 3) & 1;
    rom[0x732] = knobs & 0xf0;
    rom[0x739] = (knobs >> 5) & 1;
    fake_cdt_flag13 = (knobs >> 6) & 1;
    fake_cdt_status = 0;
    fuses1_vaddr = fuses1;
    fuses2_vaddr = fuses2;
    rom_heap_vaddr = rom;
}

}  // namespace

// The harness points the region globals at its own buffers; nothing maps regions here.
void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset) {
    return MMAP_FAILED;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    fill_inputs(data[0]);
    std::vector<uint8_t> msg(data + 1, data + size);
    if (msg.size() > kPort.msg_max_size) {
        msg.resize(kPort.msg_max_size);
    }
    fk::reset();
    vipc_handle_set *hset = nullptr;
    check(vipc_hset_create(&hset) == 0);
    check(vipc_add_service(hset, &kPort, 1, 1, &kCallbacks) == 0);
    app_uuid peer = {};
    handle_t client = fk::connect_as(kPort.name, peer);
    vipc_event_loop(hset);
    fk::send(client, msg);
    vipc_event_loop(hset);

    std::vector<uint8_t> reply;
    if (!fk::receive(client, &reply)) {
        check(fk::peer_closed(client));
    } else {
        flag_query_reply r = {};
        check(reply.size() == 8 || reply.size() == 24);
        memcpy(&r, reply.data(), reply.size());
        uint32_t req_cmd = 0;
        memcpy(&req_cmd, msg.data(), 4);
        check(r.hdr.cmd == (req_cmd | 1u));
        check((reply.size() == 24) == (r.hdr.result == 0));
        if (reply.size() == 24) {
            check(r.body.flag >= 1 && r.body.flag <= 4 && r.body.pad == 0);
            check(r.body.value <= 255);
        }
    }
    fk::close(client);
    vipc_event_loop(hset);
    // Each input registers afresh; the set takes the service's record with it.
    vipc_hset_destroy(hset);
    return 0;
}
