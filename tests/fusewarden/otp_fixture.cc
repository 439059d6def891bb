#include "tests/fusewarden/otp_fixture.h"

#include <velka/mem.h>
#include <velka/mmio.h>

#include <cstdio>

#include "app/fusewarden/otp_mgr/dev/otp_dev_ops.h"
#include "app/fusewarden/otp_mgr/otp_mgr.h"
#include "platform/host/host_regions.h"

void OtpFixture::SetUp() {
    boot(sim::otp::FuseImage{});
}

void OtpFixture::TearDown() {
    otp_sfr_vaddr = nullptr;
    ap_sram_vaddr = nullptr;
    host::clear_regions();
}

void OtpFixture::boot(const sim::otp::FuseImage &image) {
    host::clear_regions();
    model = std::make_shared<sim::otp::OtpModel>(sim::otp::FuseStore::in_memory(image));
    host::install_model_region(23, model);
    host::install_memory_region(24, std::vector<uint8_t>(65536), true);
    otp_sfr_vaddr = mmap(nullptr, 65536, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 23, 0);
    ap_sram_vaddr = mmap(nullptr, 65536, MMAP_READ | MMAP_WRITE | MMAP_IO_REGION, 24, 0);
    ASSERT_NE(otp_sfr_vaddr, MMAP_FAILED);
    ASSERT_NE(ap_sram_vaddr, MMAP_FAILED);
    otp_1c40_pair_done = false;
    otp_ops = &otp_hw_ops;
    model->set_logging(true);
}

void OtpFixture::fuse(std::initializer_list<uint32_t> bits) {
    for (uint32_t b : bits) {
        ASSERT_TRUE(model->fuses().program(b));
    }
    model->rebuild_shadows();
}

void OtpFixture::fuse_word(uint32_t word_addr, uint32_t value) {
    for (uint32_t i = 0; i < 32; ++i) {
        if ((value >> i) & 1u) {
            ASSERT_TRUE(model->fuses().program(word_addr + i));
        }
    }
    model->rebuild_shadows();
}

void OtpFixture::ap_sram_write32(uint32_t offset, uint32_t value) {
    mmio_write32(reinterpret_cast<uintptr_t>(ap_sram_vaddr) + offset, value);
}

void OtpFixture::ap_sram_write8(uint32_t offset, uint8_t value) {
    uintptr_t word = reinterpret_cast<uintptr_t>(ap_sram_vaddr) + (offset & ~3u);
    uint32_t shift = 8 * (offset & 3u);
    uint32_t v = mmio_read32(word);
    mmio_write32(word, (v & ~(0xffu << shift)) | static_cast<uint32_t>(value) << shift);
}

void OtpFixture::provisioned_secure_device() {
    fuse({0x410, 0xc43});  // shadow 0x1000 bit 16, cm status bit 3
    clear_log();
}

std::vector<std::pair<uint32_t, uint32_t>> OtpFixture::writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const sim::Access &a : model->access_log()) {
        if (a.write) {
            out.emplace_back(a.offset, a.value);
        }
    }
    return out;
}

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}
