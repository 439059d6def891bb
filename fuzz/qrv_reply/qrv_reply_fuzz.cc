// Fuzzes the key service's two chip calls with arbitrary replies from the chip: the first
// input byte picks the call (below 0x80 and even: GetState through qrv_get_production_status,
// below 0x80 and odd: ProvisionPresharedSecret through qrv_provision_kak), the rest is the
// reply message the chip port answers with, played in-process by the fake kernel. Whatever
// the bytes, the call must not crash and must give 0 or -1.
//
// A first byte of 0x80 or more picks one of the chip's message types instead ((byte - 0x80)
// modulo their number), and the rest is parsed as that type: what parses must write bytes
// that parse again and write the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/lib/qrv/client.h"
#include "base/lib/qrv/libqrv.h"
#include "base/lib/qrv/proto/message_types.h"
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

// Parse, write, parse again, write again: the two writes must agree.
void round_trip(uint8_t pick, const uint8_t *wire, size_t len) {
    const google::protobuf::MessageLite *type =
        qrv_message_type((size_t)(pick - 0x80) % qrv_message_type_count());
    std::unique_ptr<google::protobuf::MessageLite> first(type->New());
    if (!first->ParseFromArray(wire, (int)len)) {
        return;
    }
    std::string written = first->SerializeAsString();
    std::unique_ptr<google::protobuf::MessageLite> second(type->New());
    if (!second->ParseFromString(written) || second->SerializeAsString() != written) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] >= 0x80) {
        round_trip(data[0], data + 1, size - 1);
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
