// In-process access to this program's I/O regions and DMA mappings, for device models and
// for tests that drive a driver against a model without a running device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/io_region.h"

namespace host {

// Installs a region in this process's region table, replacing one of the same number.
// Tests use these instead of a board; the launcher uses them with the board's table.
void install_model_region(uint32_t number, std::shared_ptr<IoRegion> model);
void install_memory_region(uint32_t number, std::vector<uint8_t> bytes, bool writable);
// A region backed by a file (a fuse or ROM image): mapped shared, so that changes to the
// file show through while the program runs.
void install_file_region(uint32_t number, const std::string &path, uint32_t size, bool writable);
// Makes mmap of this region fail.
void fail_region_map(uint32_t number, bool fail);
void clear_regions();

// With merging on, dma_map gives a buffer one range of contiguous device addresses; off
// (the default), each page gets its own scattered device page. Boards set it with "dma".
void set_dma_merge(bool merge);

// Device side of DMA: the host address behind [paddr, paddr + len) when that whole range
// lies inside one live dma_map mapping that allows the direction, else nullptr.
void *dma_translate(uint64_t paddr, uint64_t len, bool device_writes);

}  // namespace host
