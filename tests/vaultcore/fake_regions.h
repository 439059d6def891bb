// In-process I/O regions, register access and clock for unit tests that run vaultcore's
// code against device models with the fake kernel (which has no memory calls). Linked in
// place of the host backend.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/device_model.h"

namespace fake_regions {

void install_model(uint32_t number, std::shared_ptr<sim::DeviceModel> model);
void install_memory(uint32_t number, std::vector<uint8_t> bytes);
// Makes mmap of this region fail.
void fail_map(uint32_t number, bool fail);
// The bytes of a memory region (the test may change them).
std::vector<uint8_t> &memory(uint32_t number);
void clear();

}  // namespace fake_regions
