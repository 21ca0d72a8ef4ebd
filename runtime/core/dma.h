// dma: the seven-channel DMA controller (0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO,
// 6 ordering-table clear). Owns the channel registers, DPCR/DICR, the asynchronous MDEC and CD-ROM
// records, the delayed completions, the diagnostic rings and the CD-ROM transfer log; the GPU
// linked-list walker is gpu_ll. Main thread only.
#pragma once

#include <cstdint>
#include "runtime/core/machine.h"


extern int32_t g_dma_exec_depth;    // > 0 while DMA moves data
extern int32_t g_dma_cur_ch;        // channel moving data, -1 when idle
extern uint32_t g_dma_cur_madr;     // its MADR
extern uint32_t g_dma_cur_bcr;      // its BCR
extern uint32_t g_dma_initiator_pc; // guest pc of the store that started the transfer

// Reset: registers, records, walker, delayed completions and the two rings cleared, DPCR 0x07654321.
// The CD-ROM log, the initiator pcs and the GPU statistics survive.
void dma_init();
// Register read at a physical address in 0x1F801080-0x1F8010FF; anything else counts as open bus.
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
// Writes the bits of value selected by mask into the register word at addr (word-aligned); a CHCR
// write covering bit 24 starts or cancels the channel.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);
// Moves asynchronous transfers and runs delayed completions over elapsed cycles; nothing for 0.
void dma_advance(uint32_t cycles);
// Cycles to the next event that can complete a channel (mask bit 3 required); 0xFFFFFFFF = none.
uint32_t dma_cycles_to_irq(uint32_t mask);
// Cycles until the controller needs servicing; 0xFFFFFFFF = never.
uint32_t dma_cycles_to_internal_event();
// As dma_cycles_to_irq, counting only channels whose DICR enable and master enable are set.
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
// 1 while a CD-ROM transfer to RAM is in flight on a started, enabled channel 3.
int dma_cdrom_transfer_active();
// 1 while a CD-ROM transfer record is open (its words come from the drive as the drive has them).
int dma_cdrom_record_active();
// 1 when the internal-event distance falls one for one with the cycles stepped: no MDEC or CD-ROM
// record is open (those wait on the other device's readiness).
int dma_deadline_cacheable();
// When channel 2's linked-list walk is the controller's only work (the channel runs; no MDEC or
// CD-ROM record is open and no completion is delayed), runs the walk's steps one by one while the
// next falls within budget cycles, moving *clock to each step's cycle before it runs, as dma_advance
// called once per step would; returns the steps run (0 when the walk is not alone or the next step
// lies beyond the budget).
uint32_t dma_run_gpu_walk_alone(uint32_t budget, uint64_t *clock);
// Host-originated CD-ROM style write of len bytes into RAM (mods). 0 when a or len is not a
// multiple of 4, words is null with len > 0, or the range leaves RAM; 1 otherwise. Touches no
// register and raises no interrupt.
int dma_host_cdrom_write(uint32_t addr, const uint8_t *words, uint32_t len, int32_t tag);
uint32_t dma_get_dpcr();
// DICR in read form (bit 31 computed).
uint32_t dma_get_dicr();

// ---- Snapshot (253 bytes, little-endian, packed) ----
constexpr uint32_t kDmaSnapshotBytes = 253;
uint32_t dma_snapshot_bytes();
void dma_snapshot_write(uint8_t *out);
// 1 applied; 0 refused with nothing changed (null, wrong size, or a record that cannot be valid).
int dma_snapshot_read(const uint8_t *in, uint32_t size);

// ---- Diagnostics ----
struct DmaDebugChannel {
    uint32_t madr, bcr, chcr;
    uint32_t busy;   // asynchronous record, walk or delayed completion pending
    uint32_t words;  // words remaining (the current node's for a walk, else the delayed entry's)
    uint32_t cycles; // budget, walker countdown or delayed cycles left
};
struct DmaDebugState {
    uint32_t dpcr;
    uint32_t dicr; // read form
    DmaDebugChannel ch[7];
};
void dma_debug_get_state(DmaDebugState *out);

// One register write (0x57), start (0x53) or completion (0x43).
struct DmaTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint32_t channel;     // 0xFFFFFFFF for a DICR write
    uint32_t words;       // start only
    uint32_t reg;         // DICR write only
    uint32_t value;       // DICR write only
    uint32_t mask;        // DICR write only
    uint32_t madr, bcr, chcr;
    uint32_t dpcr;
    uint32_t dicr_before, dicr_after;   // read form
    uint32_t istat_before, istat_after;
    uint32_t func;
    uint32_t store_pc;
};
constexpr uint32_t kDmaTraceSize = 16384;

// One CD-ROM transfer to RAM, from start to completion or cancel.
struct CdromDmaHistoryRecord {
    uint64_t seq;
    uint32_t start_frame, end_frame;
    uint32_t start_addr, end_addr;
    uint32_t words;
    uint32_t bcr, chcr;
    uint32_t dpcr;
    uint32_t dicr_start, istat_start;
    uint32_t dicr_end, istat_end;
    uint32_t func, store_pc;
    PsxCdromDmaView drive_start, drive_end; // the drive at the start (its sector: drive_start.lba) and end
    uint32_t first[16]; // first 16 words moved
    uint32_t last[16];  // rolling window of the last 16 (slot = word number & 15)
    uint32_t moved;     // words moved
    uint8_t completed;  // 0 when cancelled
};
constexpr uint32_t kCdromDmaHistorySize = 8192;

// The ring (slot = sequence & (size - 1); null while unarmed) and the next sequence number.
uint64_t dma_debug_get_trace(const DmaTraceRecord **out);
uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord **out);
void dma_debug_clear_trace();
void dma_debug_clear_cdrom_history();
// Allocates the trace and the CD-ROM history (1.3 MiB and 1.8 MiB) and starts recording them; false,
// and nothing armed, when the storage cannot be had. Unarmed, transfers and DICR writes leave no
// record and the sequences stay.
bool dma_debug_rings_arm();
// Stops both rings and frees them; their sequences start again from 0.
void dma_debug_rings_disarm();
// Bytes the two rings hold now: 0 while unarmed.
uint64_t dma_debug_rings_bytes();

// CD-ROM transfer log: {tag or disc LBA, RAM address, byte length}, last 65,536 kept.
uint32_t cd_dma_log_get_total();
// The record when total - 65536 <= index < total; otherwise *tag = -1.
void cd_dma_log_get_entry(uint32_t index, int32_t *tag, uint32_t *address, uint32_t *length);
