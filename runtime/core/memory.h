// memory: the guest's physical memory and bus. Owns main RAM (8 MiB buffer, 2 or 8 MiB live), the
// scratchpad, the BIOS ROM, the two mod arenas' windows, the memory-control, RAM-size and
// cache-control registers, I_STAT/I_MASK storage, the I/O dispatch to the device handlers, the
// write-note chain of RAM stores and the guest TTY. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/core/psx_abi.h"

// ---- Globals shared with the rest of the core -------------------------------------------------
extern uint32_t g_psx_ram_size;          // live RAM: 0x200000, or 0x800000 in 8 MB mode
extern uint32_t mod_memory_used;         // bytes in use in the mod memory arena (1 MiB)
extern uint32_t mod_gpu_dma_memory_used; // bytes in use in the mod GPU-DMA arena (8 MiB)
extern uint32_t i_stat;                  // interrupt status
extern uint32_t i_mask;                  // interrupt mask (11 bits)
extern int32_t g_host_store_depth;       // nesting of host-originated stores
extern uint64_t g_guest_store_count;     // stores that reached a raw store routine
extern int32_t g_psx_track_last_store;   // last-store tracker on (idle-loop skipping)
extern uint32_t g_guest_last_store_addr; // last word store's address; 0xFFFFFFFF after a narrow one
extern uint32_t g_guest_last_store_val;  // last word store's value
// Nonzero while an outside store note is armed (write watchpoints and write rings, the parity trace,
// the card-data write check): every RAM store then takes the whole note chain. The debug server and
// the parity trace raise it when they arm one; the interpreter's inline RAM stores rely on it.
extern int32_t g_ram_store_notes_armed;
extern uint64_t g_mmio_access_count;     // dispatched I/O accesses
extern int32_t g_shadow_mmio_watch;      // added to g_shadow_mmio_hits per dispatched I/O access
extern uint64_t g_shadow_mmio_hits;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_vblank_ack_count;      // I_STAT writes that cleared a set VBlank bit

// ---- Bus ----------------------------------------------------------------------------------------
// The hooked reads and writes (psx_read_*, psx_write_*) are declared in psx_abi.h. Addresses are
// guest virtual addresses in any segment; misaligned host addresses are aligned down.
uint32_t psx_read_word_raw(uint32_t addr);
uint32_t psx_read_half_raw(uint32_t addr);
void psx_write_word_raw(uint32_t addr, uint32_t value);
void psx_write_half_raw(uint32_t addr, uint32_t value);
void psx_write_byte_raw(uint32_t addr, uint32_t value);
// Host-originated stores (mods, debug server, idle skip): reach RAM even with the cache isolated.
void psx_host_write_word(uint32_t addr, uint32_t value);
void psx_host_write_half(uint32_t addr, uint32_t value);
void psx_host_write_byte(uint32_t addr, uint32_t value);
uint32_t psx_guest_read_word(uint32_t addr);
uint32_t psx_guest_read_half(uint32_t addr);
uint32_t psx_guest_read_byte(uint32_t addr);
// Side-effect-free aligned word read of RAM, scratchpad or BIOS ROM: 1 and *out set, else 0.
int psx_peek_word(uint32_t addr, uint32_t *out);

// ---- I/O dispatch (physical addresses 0x1F801000-0x1F803FFF) -----------------------------------
uint32_t mmio_read32(uint32_t phys);
uint32_t mmio_read16(uint32_t phys);
uint32_t mmio_read8(uint32_t phys);
void mmio_write32(uint32_t phys, uint32_t value);
void mmio_write16(uint32_t phys, uint32_t value);
void mmio_write8(uint32_t phys, uint32_t value);
// Merges value under mask into I_MASK (kept to 11 bits) and records the write in the I_MASK trace.
void interrupt_write_mask_masked(uint32_t value, uint32_t mask, uint8_t width);

// ---- Memory management -------------------------------------------------------------------------
// Full memory reset and BIOS load. A BIOS file that cannot be opened or is shorter than 512 KiB
// ends the process with status 1 after a "FATAL: ..." line on stderr; a longer one is cut to 512 KiB.
void memory_init(const char *bios_path);
// Clean slate without a BIOS load: every buffer, register, counter and registration back to its
// initial value (ROM zeroed, 2 MiB of RAM, no SR pointer). For tests and tools.
void memory_reset();
uint8_t *memory_get_ram_ptr();
uint8_t *memory_get_scratchpad_ptr();
uint8_t *memory_get_bios_ptr();              // 512 KiB ROM image
uint8_t *memory_get_mod_memory_ptr();        // 1 MiB arena at 0x1F000000
uint8_t *memory_get_mod_gpu_dma_memory_ptr(); // 8 MiB arena at 0x00800000
uint32_t memory_get_ram_bytes();
uint32_t memory_get_bios_checksum();
void memory_set_sr_ptr(uint32_t *sr);
// Puts a CPU record in its power-on form on this bus: every register and counter zero, no load in its
// delay slot, and its six load/store callbacks on psx_read_* / psx_write_*.
void memory_reset_cpu_record(CPUState *cpu);
// 1 when CPU stores go to the I-cache (the registered SR has the isolate-cache bit set).
int32_t memory_cache_isolated();
uint32_t memory_get_sr();                    // 0 when no SR pointer is registered
uint32_t memory_get_cache_ctrl();
uint32_t memory_get_imask_bit7_set_count();
uint32_t memory_get_imask_bit7_clear_count();
void memory_clear_low_boot_scratch();
int psx_mod_set_main_ram_8mb(int on);
void psx_ram_reset_size_request();
void psx_ram_apply_size_request();
int psx_ram_8mb_active();

// One I_MASK write.
struct ImaskTraceRecord {
    uint32_t old_mask;
    uint32_t new_mask;   // masked to 11 bits
    uint32_t func_addr;  // guest function running
    uint32_t store_pc;   // guest pc of the last store
    uint8_t width;       // 32, 16 or 8
    uint8_t bit7_set;    // SIO interrupt bit went 0 -> 1
    uint8_t bit7_clear;  // and 1 -> 0
    uint8_t in_exception;
};
constexpr uint32_t kImaskTraceSize = 4096;
// The ring of the last I_MASK writes (kImaskTraceSize records); next index and total when given.
const ImaskTraceRecord *memory_get_imask_trace(int32_t *idx_out, int32_t *count_out);

// One word store to RAM word 0x79D44.
struct D44Record {
    uint64_t seq;
    uint32_t new_value;
    uint32_t old_value;
    uint32_t store_pc;
    int32_t dma_depth;
    uint32_t dma_ch;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
};
constexpr uint32_t kD44RingSize = 32;
// The watch ring (slot = sequence & 31) and the sequence of the next record.
const D44Record *memory_get_d44_ring(uint64_t *seq_out);

// ---- Guest TTY ---------------------------------------------------------------------------------
void psx_guest_tty_putchar(uint32_t ch);
// Copies the last min(cap, total, 65536) characters (oldest first) into buf when given; returns that count.
uint64_t psx_guest_tty_snapshot(uint8_t *buf, uint64_t cap, uint64_t *total_out);
void psx_guest_tty_reset();
