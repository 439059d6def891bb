// In-process I/O regions for irisgate's unit tests, which run against the fake kernel of
// platform/vipc instead of the host backend: mmap of an I/O region number returns an
// address range of its own, and mmio_read32/mmio_write32 on that range go to the region's
// model through its logged hooks. Only what irisgate uses is provided (mmap of an I/O
// region, munmap, 32-bit register access).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/devices/device_model.h"

namespace fake_regions {

void install(uint32_t number, std::shared_ptr<sim::DeviceModel> model);
// Makes mmap of this region fail.
void fail_map(uint32_t number, bool fail);
void clear();
// The regions mapped so far, in mapping order.
int mapped_count();

}  // namespace fake_regions
