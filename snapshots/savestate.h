// savestate: the whole machine as one state blob (a 36-byte header and sections, zlib-compressed in
// slot files, raw in memory), its whole-or-nothing load, the twelve save slots with thumbnails and
// the save and load requests that the interrupt check serves at a safe point. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/machine.h"

// Savestates, rewind, the self-check, the traces and netplay as the guest machine core reaches them. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxSnapshotPort;
const PsxSnapshotPort *snapshot_machine_port();

// ---- The devices above this library, as the serializer reaches them ----------------------------
// Filled by app/machine.cpp. Inert: no device (empty sections, reads refused, no VRAM, no hooks).
// validate answers 1 when read would accept the data; read answers 1 when it applied it.
struct SavestateDevicePort {
    uint32_t (*gpu_bytes)();
    void (*gpu_write)(uint8_t *out);
    int (*gpu_validate)(const uint8_t *data, uint32_t size);
    int (*gpu_read)(const uint8_t *data, uint32_t size);
    uint32_t (*spu_bytes)();
    void (*spu_write)(uint8_t *out);
    int (*spu_validate)(const uint8_t *data, uint32_t size);
    int (*spu_read)(const uint8_t *data, uint32_t size);
    uint32_t (*cdrom_bytes)();
    void (*cdrom_write)(uint8_t *out);
    int (*cdrom_validate)(const uint8_t *data, uint32_t size);
    int (*cdrom_read)(const uint8_t *data, uint32_t size);
    uint32_t (*sio_bytes)();
    void (*sio_write)(uint8_t *out);
    int (*sio_validate)(const uint8_t *data, uint32_t size);
    int (*sio_read)(const uint8_t *data, uint32_t size);
    uint32_t (*mdec_bytes)();
    void (*mdec_write)(uint8_t *out);
    int (*mdec_validate)(const uint8_t *data, uint32_t size);
    int (*mdec_read)(const uint8_t *data, uint32_t size);
    uint32_t (*spu_cd_bytes)();
    void (*spu_cd_write)(uint8_t *out);
    int (*spu_cd_validate)(const uint8_t *data, uint32_t size);
    int (*spu_cd_read)(const uint8_t *data, uint32_t size);
    // SIO section end offsets (registers, pads, card, transfer, whole), for the digests.
    void (*sio_section_ends)(uint32_t out[5]);
    // Sound RAM (512 KiB) and its size; null/0 when there is no SPU.
    uint8_t *(*spu_ram)();
    uint32_t (*spu_ram_bytes)();
    // The whole 1024 x 512 VRAM through the renderer, out and in.
    void (*vram_out)(uint16_t *out);
    void (*vram_in)(const uint16_t *pixels);
    // The CPU-side VRAM when the GPU keeps one (digests), else null.
    const uint16_t *(*vram_cpu)();
    // Brings the lazily mixed SPU up to the clock before it is written.
    void (*catch_up)();
    // The GTE's view of its registers after they were replaced.
    void (*gte_canonicalize)(CPUState *state);
    // Device resyncs after a load (SIO pacing, drive timing, 24-bit display).
    void (*after_load)();
    // The host side after a load (pacer deadline, audio resync, forced present, renderer VRAM).
    void (*frontend_on_loaded)();
    // The displayed picture scaled to width x height ARGB pixels (opaque black when disabled).
    void (*thumbnail)(uint32_t *out, int width, int height);
    // The GPU's VRAM dirty-row tracking, for the raw writer's mirror: on or off, rows written since
    // the last clear (512 = all), the eight bitmap words (bit row & 63 of word row >> 6), the clear,
    // and whether every mirror sync is to be checked against VRAM.
    int32_t (*vram_dirty_tracking)();
    int32_t (*vram_dirty_rows)();
    const uint64_t *(*vram_dirty_mask)();
    void (*vram_dirty_clear)();
    int32_t (*vram_dirty_verify)();
    // The player's notices: a save or load request served (is_load, slot, ok), and one refused before
    // it was noted (is_load, slot, the reason in the player's words).
    void (*frontend_notify)(int is_load, int slot, int ok);
    void (*frontend_refused)(int is_load, int slot, const char *reason);
};
void savestate_set_devices(const SavestateDevicePort *port);
const SavestateDevicePort &savestate_devices();

// ---- Format ------------------------------------------------------------------------------------
constexpr uint32_t kStateMagic = 0x50535842u; // "BXSP"
constexpr uint32_t kStateVersion = 9;
constexpr uint32_t kStateHeaderBytes = 36;
constexpr uint32_t kStateSectionHeaderBytes = 16;
constexpr uint64_t kStateMaxBytes = 64ull << 20;      // a blob, a section payload, an inflated section
constexpr uint64_t kStateMaxInflatedTotal = 96ull << 20; // all inflated sections of one blob together
constexpr uint32_t kStateMaxSections = 256;
constexpr uint32_t kStateCompressMin = 256; // smaller sections are stored
constexpr uint32_t kStateAbiTag = 30;
constexpr uint32_t kStateCodegenVersion = 18;
constexpr uint32_t kStateCodegenHash = 0x5E11A0DBu;  // no translated code is linked: a fixed build word
constexpr uint32_t kStateRam8Tag = 0x8A8A0008u;      // the 8 MiB RAM mode's cookie word
constexpr uint32_t kStateGameIdentity = 0x56454C4Du; // "VELM": the game build this runtime serves

// Section ids.
enum : uint32_t {
    kSecCpu = 1, kSecRam = 2, kSecScratch = 3, kSecIrq = 4, kSecTimers = 5, kSecCycles = 6, kSecGpu = 7,
    kSecVram = 8, kSecSpu = 9, kSecSpuRam = 10, kSecCdrom = 11, kSecDma = 12, kSecSio = 13, kSecDirty = 14,
    kSecMdec = 15, kSecIcache = 16, kSecModMem = 17, kSecStarted = 18, kSecCycleScale = 19, kSecCpuTiming = 20,
    kSecSpuCd = 21,
};

// This run's layout cookie (mod memory layout, RAM mode, game identity).
uint32_t boot_state_layout_cookie();

// Writes the machine (cpu is the CPU record to store) into out: compressed sections (raw = false)
// or stored ones (raw = true). False with err on a failure; out is emptied then.
bool boot_state_save_buffer(const CPUState *cpu, uint32_t checksum, uint32_t entry, bool raw,
                            std::vector<uint8_t> &out, std::string &err);
// Writes a compressed blob to path whole: a failed write leaves the previous file as it was.
bool boot_state_save(const CPUState *cpu, uint32_t checksum, uint32_t entry, const std::string &path,
                     std::string &err);
// The header check: 1 loadable, 0 not; reason gets the comma-joined reasons (see the texts in the
// source), cut to reason_size - 1 characters. reason may be null.
int boot_state_check_buffer(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, char *reason,
                            size_t reason_size);
// Checks a whole blob (header, every section's structure, length and device content) without
// touching the machine. False with err naming the reason.
bool boot_state_validate(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, std::string &err);
// Loads a blob into the machine and cpu. Whole or nothing: on any failure (header, sections,
// inflate, a device refusing its section) the machine and cpu are left exactly as they were.
bool boot_state_load_buffer(const uint8_t *data, size_t size, uint32_t checksum, uint32_t entry, CPUState *cpu,
                            std::string &err);
// Reads a state file (36 bytes to 64 MiB) and loads it like boot_state_load_buffer; err names the file.
bool boot_state_load(const std::string &path, uint32_t checksum, uint32_t entry, CPUState *cpu, std::string &err);

// The VRAM mirror of raw saves: while the GPU tracks dirty rows, a raw save copies only the rows
// written since the previous one into its own copy of VRAM and stores that copy. Reset makes the
// mirror invalid (the next raw save copies everything); the queries say what the last VRAM section
// written did: rows copied (512 for a whole copy) and whether it was an incremental update.
void boot_state_vram_mirror_reset();
uint32_t boot_state_last_vram_dirty_rows();
int boot_state_last_vram_incremental();

// The one-shot boot capture: no caller arms it in this system, so it never writes.
void boot_state_trigger_capture(CPUState *state);

// ---- Slots and requests ------------------------------------------------------------------------
constexpr int kSavestateSlots = 12;
constexpr int kThumbWidth = 128, kThumbHeight = 96;
constexpr uint32_t kThumbMagic = 0x48545350u; // "PSTH"
constexpr double kSaveDeferMs = 2000.0;

// The savestate folder (root/token) and the identity of the BIOS and game they belong to. The folder
// is created, and the temporaries a run killed while saving left in it are removed.
void savestate_configure(const char *root, uint32_t bios_checksum, uint32_t entry_pc, const char *bios_token,
                         uint32_t image_identity);
// The disc token of slot file names ("_disc%d" for n >= 1, none for 0).
void savestate_set_disc_scope(int n);
// Blocks or unblocks savestates for the current game mode; blocking drops pending requests.
void savestate_set_title_blocked(int on);
int savestate_title_blocked();
const char *savestate_dir();
// The slot's file with the given extension (".pst", ".thumb"); empty when not configured or out of range.
std::string savestate_slot_path(int slot, const char *ext = ".pst");
int savestate_slot_exists(int slot);
// Reads a slot's thumbnail (128 x 96 ARGB); false with err on a missing or malformed file.
bool savestate_read_thumb(int slot, std::vector<uint32_t> &pixels, std::string &err);
// Writes the slot's thumbnail from the display, whole.
bool savestate_capture_thumb(int slot, std::string &err);
// The ".hdres" companion of a slot: the HD texture session's residency blob, handed over by machine
// assembly (both slots null: no companion is written or read).
struct SavestateResidencyPort {
    int (*save)(uint8_t **blob, size_t *size); // 1 with a malloc'd blob, else 0
    int (*load)(const uint8_t *blob, size_t size); // 1 when accepted
};
void savestate_set_residency_port(const SavestateResidencyPort *port);
// Writes the slot's companion whole, or removes a stale one when there is nothing to keep; false
// with err on a write failure.
bool savestate_write_hd_residency(int slot, std::string &err);
// Hands the slot's companion (1 byte to 64 MiB) to the session; 1 accepted, 0 not (logged).
int savestate_read_hd_residency(int slot);
// 1 when the slot's file passes the header check; reason says why not ("not_configured", "missing").
int savestate_slot_compatible(int slot, char *reason, size_t reason_size);

// The BIOS checksum and entry pc every state of these slots carries (either out may be null).
void savestate_get_integrity(uint32_t *checksum, uint32_t *entry);
// A slot's whole state file (1 byte to 16 MiB) into data; false with err naming the file and the
// reason (not configured, no such slot, missing, empty, too large).
constexpr uint64_t kSlotFileMaxBytes = 16ull << 20;
bool savestate_read_slot(int slot, std::vector<uint8_t> &data, std::string &err);
// Writes a given state blob as the slot's file, whole: on a failure no partial file is left and an
// earlier file of the slot stays as it was. What the slots would not read back or load is refused
// before anything is written: over 16 MiB, or failing the load's whole-blob check (boot_state_validate).
// False with err naming the file and the reason (logged).
bool savestate_write_slot(int slot, const uint8_t *data, size_t size, std::string &err);

// Requests (noted only; savestate_poll serves them). 1 when noted. The plain ones are refused while
// a netplay session runs; the protocol ones are for a caller that keeps its own session rules.
int savestate_request_save(int slot);
bool savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
// Drops a pending blob first, so that the slot's file is what loads.
int savestate_request_load_protocol(int slot);
// Copies a blob (1 byte to 64 MiB) to load at the next poll instead of a slot file.
int savestate_request_load_blob_protocol(const uint8_t *data, size_t size);
int savestate_pending();
// The request state for the debug server as JSON members without braces: generation (requests
// taken), pending, last_ok (the last request carried out), last_op ("save" or "load"), last_slot.
void savestate_status_json(char *buf, size_t size);
int savestate_take_load_completed();
int savestate_take_load_failed();
int savestate_take_save_failed();
uint32_t savestate_last_save_pc();
// The last failure's text (save or load), for notices and tests.
const std::string &savestate_last_error();
// Performs a pending request at an interrupt check; a load resumes the guest at the restored pc
// and does not return.
void savestate_poll(CPUState *state, uint32_t resume_pc);
// The resume pc a snapshot taken at this interrupt check would carry: the first acceptable of the
// resume candidates (interrupt-resume context, hint, the CPU's pc, the compiled and last
// interrupt-check pcs, r31) that the interrupt-resume context calls safe; 0 when none.
uint32_t savestate_pick_resume_pc(const CPUState *state, uint32_t hint);
// The device and core resyncs every load over live state ends with.
void savestate_resync_after_load(CPUState *state);
// Test seam: the clock of the save deferral in ms (null = the steady clock).
void savestate_set_clock_for_test(double (*now_ms)());
