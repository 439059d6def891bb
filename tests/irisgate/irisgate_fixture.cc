#include "tests/irisgate/irisgate_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velka/vipc.h>

#include "app/irisgate/irisgate_srv.h"
#include "app/irisgate/plat/qv/plat.h"
#include "platform/vipc/fake_regions.h"

namespace fk = fake_kernel;

namespace irisgate_test {

Accesses wv(uint32_t offset, uint32_t value) {
    return {{true, offset, value}, {false, offset, value}};
}

Accesses rd(uint32_t offset, uint32_t value) {
    return {{false, offset, value}};
}

Accesses cat(std::initializer_list<Accesses> parts) {
    Accesses out;
    for (const Accesses &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void PrintTo(const SmcCall &c, std::ostream *os) {
    *os << "{fid " << std::hex << c.fid << ", " << c.a1 << ", " << std::dec << c.a2 << ", " << c.a3
        << "}";
}

SmcCall ldfw(uint32_t prot_id, bool enable) {
    return {0x82002010u, 0, prot_id, enable ? 1u : 0u};
}

StderrCapture::StderrCapture() {
    char path[] = "/tmp/irisgate_stderr_XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) {
        unlink(path);
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string StderrCapture::text() {
    std::string out;
    if (fd_ < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n = 0;
    off_t pos = 0;
    while ((n = pread(fd_, buf, sizeof(buf), pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

void IrisgateTest::SetUp() {
    fk::reset();
    host::clear_regions();
    capture_ = std::make_unique<StderrCapture>();
    for (const reg_block &b : reg_block_table) {
        sim::ModelEnv env;
        env.program = "irisgate";
        env.region = b.io_id;
        auto model =
            std::make_shared<sim::CameraBlockModel>(nlohmann::json{{"block", b.name}}, env);
        model->set_logging(true);
        blocks_[b.name] = model;
        host::install_model_region(b.io_id, model);
    }
    ASSERT_EQ(irisgate_map_blocks(), 0);
    for (ip_prot_entry &e : ip_prot_table) {
        e.state = 0;
    }
    smc_rules("{}");
    if (serve_smc()) {
        serve_ldfw();
    }
    ASSERT_EQ(vipc_hset_create(&hset_), 0);
    ASSERT_EQ(
        vipc_add_service(hset_, &irisgate_port, 1, IRISGATE_MAX_CHANNELS, &irisgate_callbacks), 0);
    app_uuid normal_world = {};
    client_ = fk::connect_as(IRISGATE_PORT, normal_world);
    EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    ASSERT_TRUE(fk::accepted(client_));
}

// The SMC port answers with the SMC peer's own logic; every well-sized call is kept.
void IrisgateTest::serve_ldfw() {
    fk::serve(
        SMC_PORT, {[this](handle_t srv, const fk::Bytes &req) {
            nlohmann::json rec;
            sim::smc::Action a = ldfw_->handle(req.data(), req.size(), &rec);
            if (req.size() == sim::smc::kSmcRequestSize) {
                calls_.push_back({rec["fid"], rec["args"][0], rec["args"][1], rec["args"][2]});
            }
            if (a.close) {
                fk::close(srv);
            } else {
                fk::reply(srv, a.reply);
            }
        }});
}

void IrisgateTest::TearDown() {
    std::free(hset_);
    capture_.reset();
    host::clear_regions();
    fk::reset();
}

void IrisgateTest::smc_rules(const char *json) {
    ldfw_ = std::make_unique<sim::smc::Ldfw>(nlohmann::json::parse(json));
}

std::optional<int32_t> IrisgateTest::send_raw(const std::vector<uint8_t> &bytes) {
    fk::send(client_, bytes);
    EXPECT_EQ(vipc_event_loop(hset_), ERR_TIME_LIMIT);
    fk::Bytes reply;
    if (!fk::receive(client_, &reply)) {
        return std::nullopt;
    }
    EXPECT_EQ(reply.size(), 4u);
    int32_t status = 0;
    std::memcpy(&status, reply.data(), std::min<size_t>(reply.size(), 4));
    return status;
}

std::vector<uint8_t> IrisgateTest::encode(uint32_t magic, uint32_t cmd, uint32_t ip_id,
                                          uint32_t seq_id, uint32_t op) {
    uint32_t words[5] = {magic, cmd, ip_id, seq_id, op};
    std::vector<uint8_t> out(sizeof(words));
    std::memcpy(out.data(), words, sizeof(words));
    return out;
}

int32_t IrisgateTest::request(uint32_t ip_id, uint32_t seq_id, uint32_t op) {
    std::optional<int32_t> status =
        send_raw(encode(CAM_PROT_MAGIC, CAM_PROT_CMD, ip_id, seq_id, op));
    EXPECT_TRUE(status.has_value()) << "no reply";
    return status.value_or(INT32_MIN);
}

sim::CameraBlockModel &IrisgateTest::block(const char *name) {
    return *blocks_.at(name);
}

const ip_prot_entry &IrisgateTest::entry(uint32_t ip_id) {
    for (const ip_prot_entry &e : ip_prot_table) {
        if (e.id == ip_id) {
            return e;
        }
    }
    ADD_FAILURE() << "no entry " << ip_id;
    return ip_prot_table[0];
}

Accesses IrisgateTest::take_accesses(const char *name) {
    sim::CameraBlockModel &m = block(name);
    Accesses out = m.access_log();
    m.clear_log();
    return out;
}

bool IrisgateTest::no_accesses() {
    bool none = true;
    for (auto &[name, m] : blocks_) {
        none = none && m->access_log().empty();
        m->clear_log();
    }
    return none;
}

std::vector<SmcCall> IrisgateTest::take_calls() {
    std::vector<SmcCall> out;
    out.swap(calls_);
    return out;
}

}  // namespace irisgate_test
