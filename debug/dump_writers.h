// dump_writers: ring records as JSON in one form wherever they appear: the freeze-dump writers (the
// newest records of one ring into an open file) and the shared emitters of the commands. Private to
// the debug library. The writers may run on any thread; the emitters on the emulator thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "debug/recorders.h"

// Names of the thread-ring and restore-ring kinds ("unknown" for others).
const char *thread_kind_name(uint32_t kind);
const char *restore_kind_name(uint32_t kind);

// The newest min(n, written, capacity) records as one JSON array, oldest first ("[]" when none or
// the ring is not armed). A null file writes nothing.
void debug_server_freeze_dump_wtrace_all_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_wtrace_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_sio_pc_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_thread_trace_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_restore_trace_json(FILE *f, uint32_t n);
void debug_server_freeze_dump_fn_entry_json(FILE *f, uint32_t n);

// Appends [ "0x%08X", ... ] at *pos, leaving 16 bytes for the closing bracket.
void append_word_array(char *buf, size_t size, size_t *pos, const uint32_t *words, uint32_t count);
// The long form of one record after pos (prefix "," unless first); the new position. At or past
// size nothing is written.
size_t append_restore_entry(char *buf, size_t pos, size_t size, const RestoreRecord &e, bool first);
size_t append_thread_entry(char *buf, size_t pos, size_t size, const ThreadRecord &e, bool first);
// One event-control-block snapshot into the reply, in pieces.
void emit_evcb_snapshot_json(const EvcbRecord &r);
// The function-trace dumps' keys: seq_lo, seq_hi (base 0; a negative one is not given), addr_lo,
// addr_hi (hex), count (1..2048, default 256); defaults from total.
void fn_dump_parse(const DebugRequest &req, uint64_t total, uint64_t *seq_lo, uint64_t *seq_hi, uint32_t *addr_lo,
                   uint32_t *addr_hi, uint32_t *count);
