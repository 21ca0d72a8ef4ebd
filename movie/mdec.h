// mdec: the macroblock decoder the guest feeds movie data and reads pixels back from. Owns the
// registers, the command intake, the tables, the decoded output, the event trace and the snapshot.
// Fully synchronous: a command runs inside the write or DMA call that delivers its last parameter.
// Main thread only, except mdec_recently_active and mdec_color_age_cycles (any thread; a stale
// answer is acceptable).
#pragma once

#include <cstdint>

// The MDEC as the guest machine core reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxMdecPort;
const PsxMdecPort *mdec_machine_port();

// Power-on state, then a check of the fast decoding routines against the portable ones; on a
// mismatch it logs once and decodes with the portable routines. Call once before the guest runs.
void mdec_init();

// ---- Registers (the low three address bits select: 0 data 0x1F801820, else status/control) ----
// Data: the next output word (consumes it). Status: the status word (also kept as last_status).
uint32_t mdec_read(uint32_t addr);
// Data: a command or parameter word. Control: bit 31 reset, bit 30 DMA-in enable, bit 29 DMA-out.
void mdec_write(uint32_t addr, uint32_t value);
// A 16- or 8-bit write: only the bytes in lane (value already placed there) are written. It reads
// nothing back, so it neither consumes output nor turns the status bits into a reset or command.
void mdec_write_masked(uint32_t addr, uint32_t value, uint32_t lane);

// ---- DMA channel 0 (in) and 1 (out) ----
// False while output waits to be read; else true when idle or parameters are still missing.
int mdec_dma_write_ready();
// True while output waits to be read.
int mdec_dma_read_ready();
void mdec_dma_write_word(uint32_t word);
// Takes up to count words (commands and their parameters); stops when output waits. Returns how
// many were taken.
uint32_t mdec_dma_write_words(const uint32_t *words, uint32_t count);
// The next output word; 0 past the end (counted as an underflow).
uint32_t mdec_dma_read_word();
// Reads up to count waiting output words into dest; returns how many.
uint32_t mdec_dma_read_words(uint32_t *dest, uint32_t count);
// Trace hooks for the start and end of a transfer; the in-end hook also counts the words.
void mdec_debug_dma_in_start(uint32_t addr, uint32_t words);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);

// ---- Activity ----
// Decode commands since program start (mdec_init does not clear it).
uint32_t mdec_get_decode_count();
// Colour (24- or 15-bit) decode commands since mdec_init.
uint64_t mdec_color_decode_count();
// Guest cycles since the last colour decode ended; -1 when none (or the clock is behind it).
int64_t mdec_color_age_cycles();
// True when the last colour decode lies at most n x 338,688 + 169,344 cycles back (n hundredths
// of a second plus 5 ms of guest time); false when there was none.
bool mdec_recently_active(uint32_t n);

// ---- Debug server ----
struct MdecDebugState {
    uint32_t command, expected_halfwords, input_count, output_size, output_pos, output_depth, output_signed,
        output_bit15, busy, input_full, enable_dma_in, enable_dma_out, last_status, decode_macroblocks,
        decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end, dma_in_words, dma_out_words,
        dma_read_underflows;
};

// One trace event (56 bytes). kind: 1 reset, 2 ctrl_write, 3 cmd_begin, 4 cmd_done, 5 decode_done,
// 6 dma_in_start, 7 dma_in_end, 8 dma_out_start, 9 dma_out_end, 10 output_drained, 11 read_underflow.
struct MdecTraceEvent {
    uint64_t seq;
    uint32_t frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos, macroblocks,
        blocks, stop_reason, underruns;
};
static_assert(sizeof(MdecTraceEvent) == 56);

constexpr uint32_t kMdecTraceSize = 4096;

// Null out does nothing.
void mdec_debug_get_state(MdecDebugState *out);
// Events recorded since the last clear.
uint64_t mdec_debug_get_event_total();
// Copies the events with sequence numbers in [seq_lo, seq_hi) still in the ring, oldest first, at
// most max; returns how many. Null out or max 0 copies nothing.
uint32_t mdec_debug_copy_events(uint64_t seq_lo, uint64_t seq_hi, MdecTraceEvent *out, uint32_t max);
// Empties the trace ring.
void mdec_debug_clear();

// ---- Snapshot (little-endian, version 2: 340 bytes + 2 x parameter halfwords + output bytes) ----
// 0 when the record would not fit 32 bits.
uint32_t mdec_snapshot_bytes();
// Writes exactly mdec_snapshot_bytes() bytes; a null buffer or a size of 0 writes nothing.
void mdec_snapshot_write(uint8_t *buf);
// True when buf holds a record that mdec_snapshot_read would apply.
bool mdec_snapshot_validate(const uint8_t *buf, uint32_t len);
// Applies the record whole, or refuses it (false) with nothing changed. Trailing bytes are ignored.
bool mdec_snapshot_read(const uint8_t *buf, uint32_t len);
