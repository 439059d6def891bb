// This process's I/O regions as both region backends share them: the host backend
// (mem.cc, regions in memfds and files) and the in-process fake for unit tests
// (platform/vipc/fake_regions.cc, regions in plain vectors). The table keeps the regions,
// the fail switches and every mapping; it maps a model region as a window of reserved
// addresses that only mmio_read32 / mmio_write32 reach, and it keeps the DMA mappings.
//
// Besides install_model_region, fail_region_map, clear_regions, set_dma_merge and
// dma_translate (host_regions.h), region_table.cc defines the Velka calls munmap,
// mmio_read32, mmio_write32, dma_map, dma_unmap and velka_page_size. A backend defines
// mmap and install_memory_region on top of the calls below.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/host/host_regions.h"

namespace host {

constexpr uint64_t kPage = 4096;

inline uint64_t page_round_up(uint64_t n) {
    return (n + kPage - 1) & ~(kPage - 1);
}

// The bytes of a memory region, kept the way the backend keeps them.
class RegionMemory {
public:
    virtual ~RegionMemory() = default;
    // len bytes (page-rounded) from offset (page-aligned, within the region's size);
    // MMAP_FAILED on failure.
    virtual void *map(uint32_t offset, uint64_t len, bool write) = 0;
    virtual void unmap(void *p, uint64_t len) = 0;
};

// Installs a memory region of size bytes, replacing one of the same number (whose
// mappings end). With null memory every map of the region fails.
void install_region_memory(uint32_t number, uint32_t size, bool writable,
                           std::shared_ptr<RegionMemory> memory);
// The memory of region number; null for a model region or none.
std::shared_ptr<RegionMemory> region_memory(uint32_t number);

// Whether size and flags make an mmap request at all.
bool mmap_request_valid(uint32_t size, uint32_t flags);
// mmap of a region by number: checks the request against the region and its fail switch
// and records the mapping for munmap. MMAP_FAILED on any failure.
void *map_io_region(uint32_t number, uint32_t size, uint32_t flags, uint32_t offset);
// Records a mapping the backend made outside the table (a memory handle) of len bytes
// (page-rounded), which munmap ends with memory->unmap.
void add_mapping(void *p, uint64_t len, std::shared_ptr<RegionMemory> memory);

// Whether a live DMA mapping covers the host byte at addr, in either direction.
bool dma_covers(uintptr_t addr);

}  // namespace host
