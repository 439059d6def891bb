// The persistent fuse array: durability, recovery after a crash, ownership and the factory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <velka/mem.h>

#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"
#include "app/fusewarden/otp_mgr/otp_mgr.h"
#include "platform/host/host_regions.h"
#include "sim/devices/otp/fuse_store.h"
#include "sim/devices/otp/otp_model.h"
#include "tests/fusewarden/black_key_bits.h"

namespace {

using sim::otp::FuseImage;
using sim::otp::FuseStore;

class FuseStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fuse-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image.fill(0);
        image[0] = 0x81;
        image[100] = 0x10;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
    }
    std::string file() const {
        return dir + "/" + sim::otp::kFuseFileName;
    }
    std::unique_ptr<FuseStore> open_ok() {
        std::string error;
        auto store = FuseStore::open(dir, &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    uintmax_t size() const {
        return std::filesystem::file_size(file());
    }
    void append(const uint8_t *bytes, size_t len) {
        std::ofstream out(file(), std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(len));
    }

    // A fresh array from the factory image, then a black-key write through the driver in a
    // child process whose OTP model has these fault switches; the child's wait status.
    int write_black_key_in_child(const nlohmann::json &faults, const uint8_t *key,
                                 const uint8_t *aux, uint32_t crc) {
        std::filesystem::remove(file());
        std::string error;
        EXPECT_TRUE(FuseStore::write_factory(dir, image, &error)) << error;
        pid_t pid = fork();
        if (pid == 0) {
            auto store = FuseStore::open(dir, &error);
            if (!store) {
                _exit(3);
            }
            auto model = std::make_shared<sim::otp::OtpModel>(std::move(store));
            for (const auto &[name, value] : faults.items()) {
                model->set_fault(name, value);
            }
            host::install_model_region(23, model);
            otp_sfr_vaddr = mmap(nullptr, 65536, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 23, 0);
            otp_ops = &otp_hw_ops;
            _exit(otp_mgr_write_fuse_black_key(key, 32, aux, 16, crc) == 0 ? 0 : 4);
        }
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    std::string dir;
    FuseImage image{};
};

// Catches a device that starts fresh when its state is missing.
TEST_F(FuseStoreTest, MissingStateIsAnError) {
    std::string error;
    EXPECT_EQ(FuseStore::open(dir + "/nope", &error), nullptr);
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_EQ(FuseStore::open(dir, &error), nullptr);
    EXPECT_NE(error.find("velka-otp-factory"), std::string::npos) << error;
    EXPECT_FALSE(FuseStore::write_factory(dir + "/nope", image, &error));
}

// Catches a programmed bit that does not survive a reopen, or a factory that overwrites.
TEST_F(FuseStoreTest, ProgrammedBitsPersist) {
    std::string error;
    ASSERT_TRUE(FuseStore::write_factory(dir, image, &error)) << error;
    {
        auto store = open_ok();
        EXPECT_TRUE(store->bit(0));
        EXPECT_TRUE(store->bit(7));
        EXPECT_FALSE(store->bit(1));
        ASSERT_TRUE(store->program(0x2d05));
        ASSERT_TRUE(store->program(0x7fff));
        uintmax_t before = size();
        ASSERT_TRUE(store->program(0x2d05));  // already 1: nothing appended
        EXPECT_EQ(size(), before);
    }
    FuseImage other{};
    EXPECT_FALSE(FuseStore::write_factory(dir, other, &error));
    EXPECT_NE(error.find("already left the factory"), std::string::npos);
    auto store = open_ok();
    EXPECT_TRUE(store->bit(0x2d05));
    EXPECT_TRUE(store->bit(0x7fff));
    EXPECT_TRUE(store->bit(0));
    EXPECT_EQ(store->word(0x2d00), 1u << 5);
}

// Catches two owners of one fuse array at a time.
TEST_F(FuseStoreTest, OneOwnerAtATime) {
    std::string error;
    ASSERT_TRUE(FuseStore::write_factory(dir, image, &error));
    auto first = open_ok();
    EXPECT_EQ(FuseStore::open(dir, &error), nullptr);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    first.reset();
    EXPECT_NE(open_ok(), nullptr);
}

// Catches a torn last record being kept or failing recovery, and damage elsewhere accepted.
TEST_F(FuseStoreTest, RecoveryCutsTornTail) {
    std::string error;
    ASSERT_TRUE(FuseStore::write_factory(dir, image, &error));
    { ASSERT_TRUE(open_ok()->program(0x100)); }
    uintmax_t good = size();
    uint8_t rec[8];
    FuseStore::encode_record(0x200, rec);
    append(rec, 5);  // a torn append
    {
        auto store = open_ok();
        EXPECT_EQ(store->cut_records(), 1u);
        EXPECT_TRUE(store->bit(0x100));
        EXPECT_FALSE(store->bit(0x200));
        EXPECT_EQ(size(), good);
        ASSERT_TRUE(store->program(0x300));  // appends after the cut
    }
    {
        auto store = open_ok();
        EXPECT_EQ(store->cut_records(), 0u);
        EXPECT_TRUE(store->bit(0x300));
    }
    // A whole but damaged last record is a torn tail too.
    rec[6] ^= 0xff;
    append(rec, 8);
    { EXPECT_EQ(open_ok()->cut_records(), 1u); }
    // Damage before the end is not a crash artefact: refuse.
    append(rec, 8);
    FuseStore::encode_record(0x400, rec);
    append(rec, 8);
    EXPECT_EQ(FuseStore::open(dir, &error), nullptr);
    EXPECT_NE(error.find("damaged record"), std::string::npos) << error;
}

// Catches a damaged factory image being accepted.
TEST_F(FuseStoreTest, DamagedImageRefused) {
    std::string error;
    ASSERT_TRUE(FuseStore::write_factory(dir, image, &error));
    int fd = ::open(file().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t b = 0xff;
    ASSERT_EQ(pwrite(fd, &b, 1, 16 + 50), 1);
    close(fd);
    EXPECT_EQ(FuseStore::open(dir, &error), nullptr);
    EXPECT_NE(error.find("damaged header"), std::string::npos);
}

// Catches lost or half-written bits after a crash in the middle of a black-key write: every
// bit the controller reported done is programmed, at most the one in flight besides, and
// nothing else changed.
TEST_F(FuseStoreTest, CrashDuringBlackKeyWrite) {
    uint8_t key[32];
    uint8_t aux[16];
    sample_black_key(key, aux);
    const uint32_t crc = black_key_crc(key, aux);
    const std::vector<uint32_t> seq = black_key_sequence(key, aux);

    struct Case {
        const char *mode;
        uint64_t crash_at;  // the n-th durable program
        size_t durable;     // how many of the sequence must be set afterwards
    };
    const Case cases[] = {
        {"after_sync", 1, 1},
        {"after_sync", 100, 100},
        {"torn", 100, 99},
        {"before_write", 150, 149},
        {"torn", seq.size(), seq.size() - 1},
    };
    for (const Case &c : cases) {
        int status = write_black_key_in_child(
            {{"crash_after_programs", c.crash_at}, {"crash_mode", c.mode}}, key, aux, crc);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.mode << " status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);

        auto store = open_ok();
        ASSERT_NE(store, nullptr);
        FuseImage expected = image;
        for (size_t i = 0; i < c.durable; ++i) {
            expected[seq[i] / 8] |= static_cast<uint8_t>(1u << (seq[i] % 8));
        }
        EXPECT_EQ(store->image(), expected) << c.mode << " at " << c.crash_at;
        EXPECT_EQ(store->cut_records(), std::string(c.mode) == "torn" ? 1u : 0u) << c.mode;
    }
}

// Catches a fuse array that a power cut in the middle of a record write leaves wrong: the
// black-key write is cut after every byte of every record it writes (a power loss leaves
// the bytes before the cut and none after). After recovery every bit reported done is
// there, the bit being written is not, no other bit appears, and nothing is left torn.
TEST_F(FuseStoreTest, PowerCutAtEveryByteOfABlackKeyWrite) {
    // On tmpfs each of the many syncs costs nothing.
    std::filesystem::remove_all(dir);
    char tmpl[] = "/dev/shm/fuse-power-cut-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
        dir = tmpl;
    } else {
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    uint8_t key[32];
    uint8_t aux[16];
    sample_black_key(key, aux);
    const uint32_t crc = black_key_crc(key, aux);
    const std::vector<uint32_t> seq = black_key_sequence(key, aux);
    constexpr uint64_t kRecord = 8;
    const uint64_t journal = 16 + sim::otp::kFuseBytes;
    for (uint64_t cut = 0; cut < seq.size() * kRecord; ++cut) {
        SCOPED_TRACE(testing::Message() << "cut after " << cut << " bytes");
        int status = write_black_key_in_child({{"power_cut_after_bytes", cut}}, key, aux, crc);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const size_t acknowledged = cut / kRecord;
        const bool torn = cut % kRecord != 0;
        EXPECT_EQ(size(), journal + cut);
        auto store = open_ok();
        ASSERT_NE(store, nullptr);
        FuseImage expected = image;
        for (size_t i = 0; i < acknowledged; ++i) {
            expected[seq[i] / 8] |= static_cast<uint8_t>(1u << (seq[i] % 8));
        }
        ASSERT_EQ(store->image(), expected);
        EXPECT_EQ(store->cut_records(), torn ? 1u : 0u);
        EXPECT_EQ(size(), journal + acknowledged * kRecord);
    }
    // Uncut, the same write completes and every bit is there.
    ASSERT_EQ(write_black_key_in_child(nlohmann::json::object(), key, aux, crc), 0);
    FuseImage expected = image;
    for (uint32_t bit : seq) {
        expected[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_EQ(open_ok()->image(), expected);
}

}  // namespace
