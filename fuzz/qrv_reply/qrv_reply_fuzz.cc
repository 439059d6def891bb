// Fuzzes the key service's two chip calls with arbitrary replies from the chip: the first
// input byte picks the call (even: GetState through qrv_get_production_status, odd:
// ProvisionPresharedSecret through qrv_provision_kak), the rest is the reply message the
// chip port answers with, played in-process by the fake kernel. Whatever the bytes, the call
// must not crash and must give 0 or -1.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/lib/qrv/client.h"
#include "base/lib/qrv/libqrv.h"
#include "platform/vipc/fake_kernel.h"

namespace fk = fake_kernel;

namespace {

std::vector<uint8_t> g_reply;

// Serves the chip port once: the link connects to it on the first call and keeps the
// channel for the whole run.
void serve_chip() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    fk::reset();
    fk::serve(QRV_PORT, {[](handle_t srv, const fk::Bytes &) { fk::reply(srv, g_reply); }});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    serve_chip();
    g_reply.assign(data + 1, data + size);
    int rc = 0;
    if ((data[0] & 1) == 0) {
        uint8_t in_production = 7;
        rc = qrv_get_production_status(&in_production);
        if (rc == 0 && in_production > 1) {
            abort();
        }
    } else {
        static const uint8_t kak[32] = {0x6b, 0x61, 0x6b};
        rc = qrv_provision_kak(kak, sizeof(kak));
    }
    if (rc != 0 && rc != -1) {
        abort();
    }
    return 0;
}
