// datashard: memoised guest calls (data shards). A recorded call keeps which bytes of RAM and
// scratchpad it read (and their values), what it wrote, its result registers and its cycles; a later
// call with the same arguments whose inputs are unchanged is replayed instead of run. Shards live in
// memory and in "PDS1" .dss files under the overlay cache. Off until switched on. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/psx_abi.h"

// g_ds_recording (psx_abi.h): a call is being recorded; loads take the bus path, which reports here.

// One range of the shard address space: RAM offsets 0..0x7FFFFF, the scratchpad at 0x800000..0x8003FF.
struct DsRange {
    uint32_t offset;
    uint32_t length;
};

constexpr uint32_t kDsSpace = 0x800400;

// The file store's folder "<cache_dir>/<game_id>/datashards", created when missing. False with err
// (and the file store off) for a game identifier that is empty, starts with '.' or holds '/', '\\'
// or control characters, or a folder that cannot be created. A null cache_dir turns the store off.
bool ds_init(const char *cache_dir, const char *game_id, std::string &err);
void ds_set_enabled(int flag);
// At a memoised function's entry: 1 = replayed (return to the caller at once), 0 = run the function.
int psx_datashard_enter(CPUState *ctx, uint32_t key);
// On the memoised function's return path.
void psx_datashard_ret(CPUState *ctx);
// Bus reports while recording (byte counts); DMA writes, thread switches and I/O spoil a recording.
void ds_note_read(uint32_t addr, uint32_t length);
void ds_note_write(uint32_t addr, uint32_t length);
void ds_note_dma_write();
void ds_note_thread_switch();
void ds_note_mmio();
// The statistics fragment (members only, no braces); the length written.
int ds_stats_json(char *buf, int size);
// The reason the last .dss file was refused ("<path>: <reason>"), empty when none was.
const std::string &ds_last_refusal();
// Clean slate for tests: off, no shards, no folder, statistics zeroed.
void ds_reset();
