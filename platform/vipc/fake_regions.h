// In-process I/O regions, register access, DMA mappings and clock for unit tests, fuzz
// targets and benchmarks that run program code against device models with the fake kernel
// (which has no memory calls). Linked in place of the host backend, it shares the host's
// region table (platform/host/region_table.h) and keeps memory regions in plain vectors:
// tests install regions with host::install_model_region / install_memory_region, fail
// them with fail_region_map and drop them with clear_regions, as they would against the
// host backend, and look into them through the backdoors below.
//
// What it does not model: mappings of memory handles (mmap without MMAP_IO_REGION fails),
// file regions, and regions shared with another process.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_regions.h"

namespace fake_regions {

// The bytes of a memory region (an empty one is installed when there is none), which the
// test may change: a mapping sees them at once. The region keeps the size it was installed
// with; replacing the vector's storage (assign to another size) invalidates earlier
// mappings.
std::vector<uint8_t> &memory(uint32_t number);

// Whether any live DMA mapping covers the byte at p (a host address, not a device one).
bool dma_mapped(const void *p);

}  // namespace fake_regions
