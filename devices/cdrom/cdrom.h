// cdrom: the CD-ROM controller as the guest machine core sees it: drive registers, the DMA word
// source, event distance and advance. Only the least form exists yet: an empty, idle drive.
// Main thread only.
#pragma once

#include <cstdint>

// What the DMA history keeps of the drive's debug record.
struct CdromDebugSnapshot {
    uint32_t fifo_pos;        // FIFO read position in bytes
    uint32_t sector_len;      // current sector length, or the expected size when none is loaded
    uint8_t mode;             // drive mode byte
    uint32_t state;           // drive-state word
    int32_t data_remaining;   // unread sector data remains
};

// 8-bit register at a physical address in 0x1F801800-0x1F801803.
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);
int cdrom_dma_ready();
uint32_t cdrom_dma_read();
uint32_t cdrom_dma_sector_word_count();
int32_t cdrom_get_setloc_lba();
void cdrom_debug_snapshot(CdromDebugSnapshot *out);
// Cycles to the drive's next due event; 0xFFFFFFFF when bit 2 is clear in mask or nothing is due.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
void cdrom_advance(uint32_t cycles);
int cdrom_load_in_progress();
void cdrom_notify_game_started();
// CD speed divisor for the drive's read timing: 1 authentic, above 1 faster, 0 instant.
void cdrom_set_game_speed(int divisor);
