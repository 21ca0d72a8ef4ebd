// mod_memory: the two mod arenas the bus maps into guest space (1 MiB of mod memory at physical
// 0x1F000000, 8 MiB of GPU-DMA packets at 0x800000), GPU packet address normalisation, the arenas'
// savestate section and the store path of a render pass with its arena page log and rollback.
// The arena buffers and used sizes live in memory; this file owns the page log. Main thread only.
#pragma once

#include <cstdint>
#include <cstdlib>

extern uint64_t g_render_pass_dropped_writes[6]; // stores a render pass refused, by refusal class
extern uint64_t g_render_pass_mod_pages;         // arena pages logged since start-up

// ---- Allocation: bump allocators, never freed ----
// Guest address (KSEG0) of length zeroed bytes aligned to alignment (0 = 1); 0 when length is 0,
// the alignment is above 4096 or not a power of two, or the arena has no room (nothing changes).
uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment);

// ---- Address normalisation ----
// A MADR or link value as DMA channel 2 uses it: inside the used GPU-DMA arena the arena address
// (word-aligned, top byte dropped), else the word-aligned RAM offset.
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
// Word key of a GPU packet's guest address: as above, with the arena recognised by its physical window.
uint32_t psx_gpu_packet_key(uint32_t addr);
// 1 when [addr, addr + length) lies wholly in the used GPU-DMA arena; 0 for length 0.
int psx_mod_gpu_dma_memory_contains(uint32_t addr, uint32_t length);

// ---- Savestate section ----
// 16 + both used sizes, or 0 when no arena is in use.
uint32_t psx_mod_memory_snapshot_bytes();
// 0 when no arena is in use; otherwise a digest of the used sizes that a savestate must match.
uint32_t psx_mod_memory_layout_cookie();
// Fills a buffer of psx_mod_memory_snapshot_bytes(); nothing for null or a size of 0.
void psx_mod_memory_snapshot_write(uint8_t *buffer);
// 1 when the section matches this process's arenas exactly (version, capacity, used sizes).
int psx_mod_memory_snapshot_validate(const uint8_t *buffer, uint32_t size);
// Copies both arena images in: 1 applied, 0 refused (invalid, or the page log could not grow).
int psx_mod_memory_snapshot_read(const uint8_t *buffer, uint32_t size);

// ---- Render passes ----
// The whole of a guest store while a render pass is active: arena stores are performed after
// their pages are logged; every other store goes to the pass's store target, and a refusal is
// counted by class. An arena store whose page cannot be logged is not performed and counts as a
// page-log failure (the pass must not commit).
void render_pass_store(uint32_t addr, uint32_t value, uint32_t size);
// The I/O callback of the store target: size 2 -> mmio_write16, 4 -> mmio_write32, else mmio_write8.
void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t size);
// Puts back every arena page logged during the pass, newest first, and empties the log; returns
// the number of pages restored.
uint32_t render_pass_mod_arenas_rollback();
// FNV-1a 64 of both arenas' used bytes (the offset basis when both are empty).
uint64_t render_pass_mod_arenas_hash();
// Arena stores and snapshot reads refused since start-up because the page log could not grow. A
// pass during which this moved has lost a store and must fail.
uint64_t render_pass_mod_log_failures();

// ---- Tests and tools ----
// Frees the page log, clears its bitmap and zeroes the counters of this file.
void psx_mod_memory_reset();
// Replaces the allocator that grows the page log (null restores realloc), to force its failure.
void psx_mod_memory_set_log_realloc(void *(*fn)(void *, size_t));
