// memcard: the memory-card files behind SIO0's two card slots. Each slot holds a 128 KiB card
// image bound to a file; the card protocol reads and writes its sectors, and dirty images are
// written back (atomically) when the host frame finds the protocol idle, at shutdown and at exit.
// Also formats cards, rebinds slots, summarises card files and imports other tools' card images and
// single saves. Main thread only; the host frame's write-backs are written by a writer thread of
// this module from a copy of the image, and every other write waits for that thread first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kMemcardBytes = 131072;     // 16 blocks of 8,192 bytes
constexpr int kMemcardSectorBytes = 128;  // one frame
constexpr int kMemcardSectors = 1024;
constexpr int kMemcardBlockBytes = 8192;
constexpr int kMemcardPathMax = 512;

// One card slot (slot 0 = port 1).
struct MemcardSlot {
    uint8_t image[kMemcardBytes]; // the card contents
    char path[kMemcardPathMax];   // the bound file; empty = not bound
    int32_t present;              // the image holds a card (loaded, created, imported)
    int32_t dirty;                // the image has changes not yet written to the file
};

// One card slot as start-up binds it: an explicit file (empty: folder/cardN.mcd) and its enable flag.
struct MemcardSlotConfig {
    std::string path;
    int enabled;
};

// What memcard_summary_path finds in a card file.
struct MemcardSummary {
    int32_t exists;       // the file opened
    int32_t valid;        // exactly 131,072 bytes starting "MC" (what a slot loads)
    int32_t used_blocks;  // directory frames in use
    int32_t total_blocks; // always 15
    uint8_t used[15];     // per data block 1..15
    int64_t mtime;        // modification time, seconds
    int64_t bytes_read;
};

// ---- Slots ----

// Binds and loads both slots: only a file that does not exist is created (freshly formatted); one
// that cannot be opened or read, is not a regular file or is not exactly 131,072 bytes is left
// alone, its slot holds no card and the reason goes to standard error. Temporary files a killed
// write left beside a card ("<card>.XXXXXX.tmp") are removed. Creates the folder with its parents.
// slots may be null (both enabled, default names). Start-up registers memcard_flush_all to run at
// exit and before a relaunch.
void memcard_init_slots(const std::string &folder, const MemcardSlotConfig slots[2]);
void memcard_init(const std::string &folder);
// A freshly formatted card in a 131,072-byte buffer (empty directory, data blocks 0xFF).
void memcard_format(uint8_t *image);
// 0, or -1 when the file cannot be written (written atomically).
int memcard_format_file(const char *path);
// 0, or -1 for a bad slot, a sector of 1024 or above or no card (nothing copied or stored).
int memcard_read_sector(int slot, int sector, uint8_t out[128]);
int memcard_write_sector(int slot, int sector, const uint8_t data[128]);
int memcard_is_present(int slot);
// CRC-32 of the slot's card image, which names the card a savestate was taken with (a state does not
// carry the card itself); 0 for a bad slot or no card.
uint32_t memcard_content_crc(int slot);
// 1 while the file does not yet hold every change (a copy on its way to the writer counts).
int memcard_is_dirty(int slot);
// Writes a dirty, bound image back to its file through a temporary file and a rename, so a crash
// leaves the old card or the new one, on the calling thread after the writer thread finished with
// the slot. A failure keeps the slot dirty (retried at the next flush) and is reported on standard
// error. memcard_flush_all also ends the writer thread, so nothing is left writing at exit.
void memcard_flush(int slot);
void memcard_flush_all();
// memcard_flush_all for a thread other than the main one, when the main thread no longer runs (a run
// ended because it no longer ends by itself): waits up to wait_ms for a flush under way on another
// thread and then writes; false, having written nothing, when that flush did not finish in time.
bool memcard_flush_all_within(int wait_ms);
// Hands a copy of each dirty, bound image to the writer thread and returns at once, so the
// emulation thread never waits for the disk; only the newest copy of a slot is kept waiting. The
// host frame calls it when the card protocol is idle. Failures are reported as memcard_flush's are,
// and the copy is handed over again at the next call.
void memcard_queue_writeback();
// Waits until the writer thread has written every copy handed to it.
void memcard_wait_writes();
// Whether the slot's card can be saved where it is bound: its folder takes a new file (an unnamed
// one, nothing is left behind). False with err ("<folder>: <reason>") for a read-only folder or
// disk; true for an unbound slot and when the file system cannot tell.
bool memcard_check_saving(int slot, std::string &err);
// Where a failed save is told to the player besides standard error ("Memory card N not saved:
// <reason>", once per run of failures); null sends it nowhere else.
void memcard_set_notice_sink(void (*sink)(const char *text, uint32_t ms));
// 0, or -1 for a bad slot; path_out gets the bound path cut to path_size; null outputs skipped.
int memcard_debug_info(int slot, char *path_out, size_t path_size, uint8_t magic_out[2], int32_t *present_out,
                       int32_t *dirty_out);
// Bytes copied from offset (cut at the end of the image); 0 without a card, for an offset above
// 0x1FFFF, a zero length or a null out.
int memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t length, uint8_t *out);
// 0, or -1 for a bad slot, a null out or no card.
int memcard_export_raw(int slot, uint8_t *out);
// Writes data to the bound file and, once that succeeded, makes it the slot's card. 0, or -1 for a
// bad slot, null data, an unbound slot or a failed write (the slot is then unchanged).
int memcard_import_raw(int slot, const uint8_t *data);
// -1 for a null out; else 0 with out filled (all zero and 15 total blocks when the file is missing).
int memcard_summary_path(const char *path, MemcardSummary *out);

// ---- Rebinding ----
// Rebinding first writes back unsaved changes to the old file, then loads the card of the new file
// (a missing file is created: freshly formatted for a path, a copy of the slot's card for a folder).
// When the unsaved changes cannot be written, the slot keeps its file and its changes (reported on
// standard error) and the call returns -1: moving on would drop them.

// 0, or -1 for an empty folder or a slot that kept its file: every bound slot moves to
// "<folder>/card<N>.mcd".
int memcard_rebind_dir(const char *folder);
// Rebinds the slots whose path is given and not empty. 0, or -1 when a slot kept its file.
int memcard_rebind_paths(const char *path0, const char *path1);
// An empty path unbinds the slot. 0, or -1 for a bad slot, a path too long or a slot that kept its
// file.
int memcard_rebind_path(int slot, const char *path);
// Reloads both slots from their files, dropping unsaved changes. 0.
int memcard_reload_bound();

// ---- Import of other tools' cards and saves ----

// Imports a card image (.mcd/.mcr/.vm1 raw, .gme and other containers with a header of up to 4 KiB)
// or a single save (.mcs, raw). mode 0 takes both, 1 only single saves, 2 only card images. 0 with
// kind (0 card image, 1 single save) and label ("CARD IMAGE" or the save's name); -1 with the
// reason in err. The new card is written to the slot's file before it replaces the slot's card, so
// a slot without a file or a failed write is a failed import; a failed import leaves the slot's
// card as it was.
int memcard_import_external(int slot, const char *path, int mode, int *kind_out, char *label_out,
                            size_t label_size, char *err_out, size_t err_size);

// Offset of a raw card image inside data (a header of up to 4,096 bytes), or -1.
long mc_find_card_offset(const uint8_t *data, size_t size);
// The directory name for a save file: its file name up to the first '.', at most 20 printable
// characters, "IMPORTED" when that is empty.
void mc_name_from_path(const char *path, char out[21]);
// Inserts a save of n blocks into the free blocks of a card image. 0, or -1 with the reason.
int mc_insert_blocks(uint8_t *image, const char *name, const uint8_t *data, int n, char *err, size_t err_size);
// Whether a 128-byte sector 0 is a card header ("MC" and its XOR byte).
bool mc_header_valid(const uint8_t *image);

// Test support: every slot unbound and empty, no writer thread (copies not yet written dropped).
void memcard_reset();
// Test support: while on, the writer thread starts no queued copy (memcard_wait_writes would wait
// for ever); memcard_flush and memcard_flush_all still write.
void memcard_writer_hold(int on);
