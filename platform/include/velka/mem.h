// Velka memory calls: I/O regions, memory handles and DMA mappings.
#pragma once

#include <velka/types.h>

// mmap flags: protection bits, and MMAP_IO_REGION to name an I/O region by number in
// place of a memory handle.
#define MMAP_READ 0x1u
#define MMAP_WRITE 0x2u
#define MMAP_IO_REGION 0x10u

// A hint, not a right: the caller writes the mapping's pages before it reads any of them (a
// device's output buffer), so a platform may make them writable at once rather than on each
// first write. With MMAP_WRITE only; a platform may ignore it, and it grants nothing.
#define MMAP_HINT_WRITE_FIRST 0x100u

// The address mmap returns on any failure.
#define MMAP_FAILED ((void *)-1)

// Maps size bytes of an I/O region (flags with MMAP_IO_REGION, handle = region number) or
// of a received memory handle, from offset. Returns the address or MMAP_FAILED.
void *mmap(void *uaddr, uint32_t size, uint32_t flags, handle_t handle, uint32_t offset);
int munmap(void *uaddr, uint32_t size);

// DMA: the device may read (TO_DEVICE), write (FROM_DEVICE) the buffer. With
// DMA_FLAG_MULTI_RANGE the buffer may span several ranges; without it, one range.
#define DMA_FLAG_TO_DEVICE 0x1u
#define DMA_FLAG_FROM_DEVICE 0x2u
#define DMA_FLAG_MULTI_RANGE 0x4u

// The most phys_range records one dma_map fills.
#define DMA_MAX_RANGES 256

struct phys_range {
    uint64_t paddr;
    uint64_t size;
};

// Fills out (room for DMA_MAX_RANGES records) with the device addresses covering the
// buffer; returns the number of records or a negative status.
int dma_map(void *uaddr, uint32_t size, uint32_t flags, phys_range *out);
int dma_unmap(void *uaddr, uint32_t size, uint32_t flags);

// The page size the runtime library reports.
uint32_t velka_page_size(void);
