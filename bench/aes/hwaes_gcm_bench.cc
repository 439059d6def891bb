// AES-256-GCM encryption of 1, 16, 64 and 255 pages in shared memory, in place and out of
// place, three ways in one run on the paired harness (bench/common/paired.h):
//   ours       the hwaes service of a booted device, end to end (request with the client's
//              memfds, mapping, the engine model's DMA run over the client's pages, reply,
//              unmapping);
//   floor      the floor of that design: a raw forked server that receives the same request
//              with the same sealed memfds over a socket pair, maps them (an output that is
//              not the input with MAP_POPULATE), seals with BoringSSL, replies with the tag,
//              unmaps and closes;
//   BoringSSL  EVP_AEAD_CTX init, seal and cleanup on buffers of this process.
// Every reply is checked: its status, its tag, and the first and last 16 bytes of every
// output page against BoringSSL's answer (an in-place buffer alternates between plaintext
// and ciphertext: GCM with one key and IV is its own inverse on the text). The first table
// times requests back to back; the second times isolated requests (one at a time, between
// the other cases' requests). Targets: ours/floor at least 0.97 (255 pages in place), 0.95
// (255 pages out of place), 0.9 (1 page); ours out of place at most 1.1 x in place.
//
//   taskset -c N build-rel/bin/hwaes_gcm_bench [--check] [--rounds=N] ...
//                                      (VELKA_BIN_DIR: the binary's directory by default)
// Time a Release build: the default build leaves the platform and the models less optimised.
// Time it pinned to one core (the device's programs and the floor server inherit the
// affinity): spread over several cores each round trip waits for an idle CPU to wake, which
// costs more than a 255-page request's CPU work varies and hides it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/aes/gcm_check.h"
#include "bench/common/device_env.h"
#include "bench/common/paired.h"
#include "bench/common/raw_server.h"
#include "bench/common/velka_call.h"
#include "platform/host/host.h"
#include "sim/client/board_builder.h"
#include "sim/client/test_device.h"
#include "tests/common/vaultcore_board.h"
#include "tools/hwaes_client/hwaes_request.h"

using bench_gcm::Buffers;
using bench_gcm::Bytes;
using bench_gcm::Expected;
using bench_gcm::kIv;
using bench_gcm::kKey;
using bench_gcm::kPage;
using bench_gcm::kTagLen;
using bench_gcm::seal;

namespace {

constexpr size_t kReplyLen = sizeof(hwaes_reply_header) + kTagLen;
// The tasklift client of the deployment configuration (app/vaultcore/deploy_config.cc).
constexpr char kTasklift[] = "4354efb6ff6e4749ab77bcd1ecea6d58";

struct Layout {
    size_t pages;
    bool in_place;
    std::string label() const {
        return std::to_string(pages) + (pages == 1 ? " page, " : " pages, ") +
               (in_place ? "in place" : "out of place");
    }
};
const Layout kLayouts[] = {{1, true},  {1, false},  {16, true},  {16, false},
                           {64, true}, {64, false}, {255, true}, {255, false}};

// A client buffer: a memfd sealed against shrinking, mapped here read-write; the handle is
// sent read-only or writable.
struct Shm {
    simclient::SharedMemory mem;
    bool make(size_t len, bool writable, const Bytes &fill) {
        if (simclient::share_memory(len, writable, &mem) != 0) {
            return false;
        }
        std::memcpy(mem.data, fill.data(), len);
        return true;
    }
    ~Shm() {
        simclient::release(&mem);
    }
};

// The buffers of ours and of the floor: the input shared read-only out of place.
struct ClientBuffers {
    Shm in, out;
    Buffers b;
    std::vector<handle_t> handles;
    bool make(const Layout &l, const Expected &x) {
        size_t len = l.pages * kPage;
        if (!in.make(len, l.in_place, x.plain) || (!l.in_place && !out.make(len, true, x.plain))) {
            return false;
        }
        b = {in.mem.data, l.in_place ? in.mem.data : out.mem.data, len, l.in_place, 0};
        handles = {in.mem.handle};
        if (!l.in_place) {
            handles.push_back(out.mem.handle);
        }
        return true;
    }
};

// The request for a layout: key and IV in the message, the texts in shared memory, the tag
// in the reply.
Bytes hwaes_request(const Layout &l) {
    size_t len = l.pages * kPage;
    hwaes_client::Request r(HWAES_MODE_GCM, true);
    uint32_t in = r.add_shm(len, l.in_place);
    uint32_t out = l.in_place ? in : r.add_shm(len, true);
    r.put(hwaes_client::kKey, kKey);
    r.put(hwaes_client::kIv, kIv);
    r.in_shm(hwaes_client::kTextIn, in, 0, len);
    r.in_shm(hwaes_client::kTextOut, out, 0, len);
    r.want(hwaes_client::kTagOut, kTagLen);
    return r.build();
}

// True for a reply {3, OK, tag}; the tag goes to tag.
bool ok_reply(const uint8_t *reply, int len, uint8_t *tag) {
    hwaes_reply_header h;
    if (len != (int)kReplyLen) {
        return false;
    }
    std::memcpy(&h, reply, sizeof(h));
    std::memcpy(tag, reply + sizeof(h), kTagLen);
    return h.cmd == (HWAES_CMD_AES | 1) && h.status == HWAES_STATUS_OK;
}

// --- the floor: a raw server ------------------------------------------------------------

// Maps a received memfd: the input read-only out of place, and an output that is not the
// input populated at once, the cheapest way to spare the engine's first writes a fault per
// page.
uint8_t *floor_map(int fd, size_t size, bool writable, bool populate) {
    void *p = mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0),
                   MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// One request of the floor: parse the sizes and the text length, map, seal, reply, unmap.
bool floor_serve_one(int sock, const uint8_t *msg, size_t len, const int *fds, int nfds) {
    hwaes_aes_params p;
    if (len < HWAES_INPUTS_START(nfds) || nfds < 1 || nfds > 2) {
        return false;
    }
    std::memcpy(&p, msg + sizeof(hwaes_request_header), sizeof(p));
    hwaes_shared_mem_desc d[2];
    std::memcpy(d, msg + HWAES_INPUTS_START(0), sizeof(hwaes_shared_mem_desc) * nfds);
    uint8_t *in = floor_map(fds[0], d[0].size, nfds == 1, false);
    uint8_t *out = nfds == 1 ? in : floor_map(fds[1], d[1].size, true, true);
    uint8_t reply[kReplyLen] = {};
    hwaes_reply_header h = {HWAES_CMD_AES | 1, HWAES_STATUS_FAILED};
    if (in != nullptr && out != nullptr && p.text_in.len <= d[0].size &&
        p.text_out.len <= d[nfds - 1].size &&
        seal(in, out, p.text_in.len, reply + sizeof(hwaes_reply_header))) {
        h.status = HWAES_STATUS_OK;
    }
    std::memcpy(reply, &h, sizeof(h));
    bool sent = send(sock, reply, sizeof(reply), 0) == (ssize_t)sizeof(reply);
    munmap(in, d[0].size);
    if (nfds == 2) {
        munmap(out, d[1].size);
    }
    return sent;
}

void floor_serve(int sock) {
    uint8_t msg[HWAES_MAX_MSG_SIZE];
    int fds[bench::kMaxFds];
    int nfds = 0;
    for (ssize_t n; (n = bench::recv_fds(sock, msg, sizeof(msg), fds, &nfds)) > 0;) {
        bool ok = floor_serve_one(sock, msg, (size_t)n, fds, nfds);
        for (int i = 0; i < nfds; i++) {
            close(fds[i]);
        }
        if (!ok) {
            return;
        }
    }
}

// Sends a request with the handles' descriptors to the floor server; the reply's length.
int floor_call(int sock, const Bytes &msg, const std::vector<handle_t> &handles, uint8_t *reply) {
    int fds[2];
    for (size_t i = 0; i < handles.size(); i++) {
        fds[i] = host::handle_fd(handles[i]);
    }
    if (bench::send_fds(sock, msg.data(), msg.size(), fds, (int)handles.size()) !=
        (ssize_t)msg.size()) {
        return -1;
    }
    return (int)recv(sock, reply, kReplyLen, 0);
}

// --- the three cases of one layout ------------------------------------------------------

struct LayoutCases {
    Layout layout;
    std::unique_ptr<Expected> expected;
    Bytes request;
    ClientBuffers ours, floor;
    Bytes ssl_in, ssl_out;
    Buffers ssl;

    bool make(const Layout &l) {
        layout = l;
        size_t len = l.pages * kPage;
        expected = std::make_unique<Expected>(len);
        request = hwaes_request(l);
        ssl_in = expected->plain;
        ssl_out = expected->plain;
        ssl = {ssl_in.data(), l.in_place ? ssl_in.data() : ssl_out.data(), len, l.in_place, 0};
        return ours.make(l, *expected) && floor.make(l, *expected);
    }
};

bool ours_op(handle_t chan, LayoutCases &c) {
    uint8_t reply[kReplyLen + 1];
    uint8_t tag[kTagLen];
    int n = bench::velka_call(chan, c.request.data(), c.request.size(), c.ours.handles.data(),
                              (uint32_t)c.ours.handles.size(), reply, sizeof(reply));
    return ok_reply(reply, n, tag) && c.ours.b.check(*c.expected, tag);
}

bool floor_op(const bench::RawServer &f, LayoutCases &c) {
    uint8_t reply[kReplyLen];
    uint8_t tag[kTagLen];
    int n = floor_call(f.fd(), c.request, c.floor.handles, reply);
    return ok_reply(reply, n, tag) && c.floor.b.check(*c.expected, tag);
}

bool ssl_op(LayoutCases &c) {
    uint8_t tag[kTagLen];
    return seal(c.ssl.in, c.ssl.out, c.ssl.len, tag) && c.ssl.check(*c.expected, tag);
}

// The first request of each way, checked whole.
bool first_requests(handle_t chan, const bench::RawServer &f, LayoutCases &c) {
    return ours_op(chan, c) && c.ours.b.check_all(*c.expected) && floor_op(f, c) &&
           c.floor.b.check_all(*c.expected) && ssl_op(c) && c.ssl.check_all(*c.expected);
}

nlohmann::json bench_board() {
    simclient::BoardBuilder b("hwaes-bench");
    b.client("tasklift", kTasklift);
    velka_test::add_vaultcore(b);
    b.dma_merge(true);  // 255 pages in one device range, as the default board has them
    return b.build();
}

struct Ids {
    int ours, floor, ssl;
};

Ids add_cases(bench::Paired &b, handle_t chan, const bench::RawServer &f, LayoutCases &c,
              const std::string &suffix) {
    std::string l = c.layout.label() + suffix;
    return {b.add("ours " + l, [chan, &c] { return ours_op(chan, c); }),
            b.add("floor " + l, [&f, &c] { return floor_op(f, c); }),
            b.add("BoringSSL " + l, [&c] { return ssl_op(c); })};
}

bench::Table gcm_table(const std::string &title) {
    return bench::Table(title, {"ours µs", "floor µs", "BoringSSL µs"},
                        {"ours/floor (speed)", "ours/BoringSSL (speed)"});
}

void add_row(bench::Table &t, const bench::Paired &b, const std::string &label, Ids i) {
    t.row(b, label, {i.ours, i.floor, i.ssl}, {{i.floor, i.ours}, {i.ssl, i.ours}});
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt = bench::parse_args(argc, argv);
    bench::use_binaries_beside(argv[0]);
    int cpus = bench::cpus_allowed();
    if (!opt.check && cpus != 1) {
        std::fprintf(stderr,
                     "hwaes_gcm_bench: timing on %d CPUs: wake-ups of idle CPUs blur the "
                     "ratios; pin it to one core (taskset -c N) for figures to report\n",
                     cpus);
    }
    bench::RawServer floor;  // forked before the device's threads exist
    if (!floor.start(floor_serve)) {
        std::fprintf(stderr, "hwaes_gcm_bench: no floor server\n");
        return 1;
    }
    simclient::TestDevice dev(bench_board());
    auto client = dev.join("tasklift");
    handle_t chan = client->connect(HWAES_PORT);
    std::vector<std::unique_ptr<LayoutCases>> layouts;
    for (const Layout &l : kLayouts) {
        layouts.push_back(std::make_unique<LayoutCases>());
        if (chan < 0 || !layouts.back()->make(l) || !first_requests(chan, floor, *layouts.back())) {
            std::fprintf(stderr, "hwaes_gcm_bench: %s: a first request failed its check\n",
                         l.label().c_str());
            return 1;
        }
    }

    bench::Paired b2b(opt);
    std::vector<Ids> ids;
    for (auto &c : layouts) {
        ids.push_back(add_cases(b2b, chan, floor, *c, ""));
    }
    if (!b2b.run()) {
        return 1;
    }
    bench::Table t = gcm_table("GCM encrypt, back to back");
    for (size_t i = 0; i < layouts.size(); i++) {
        add_row(t, b2b, layouts[i]->layout.label(), ids[i]);
    }
    t.print();
    bench::Table oop("Out of place / in place", {}, {"ours (time)", "floor (time)"});
    for (size_t i = 0; i + 1 < layouts.size(); i += 2) {
        oop.row(b2b, std::to_string(layouts[i]->layout.pages) + " pages", {},
                {{ids[i + 1].ours, ids[i].ours}, {ids[i + 1].floor, ids[i].floor}});
    }
    oop.print();

    // Isolated requests: one at a time, each after another case's, many more rounds.
    bench::Options iso_opt = opt;
    iso_opt.batch = 1;
    iso_opt.rounds = opt.check ? opt.rounds : opt.rounds * 12;
    bench::Paired iso(iso_opt);
    std::vector<std::pair<size_t, Ids>> iso_ids;
    for (size_t i : {size_t{0}, size_t{6}, size_t{7}}) {  // 1 page and 255 pages
        iso_ids.push_back({i, add_cases(iso, chan, floor, *layouts[i], ", isolated")});
    }
    if (!iso.run()) {
        return 1;
    }
    bench::Table ti = gcm_table("GCM encrypt, isolated requests");
    for (auto &[i, id] : iso_ids) {
        add_row(ti, iso, layouts[i]->layout.label(), id);
    }
    ti.print();
    close_handle(chan);
    return 0;
}
