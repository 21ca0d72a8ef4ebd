// savestate_slots: the twelve save slots (state file and thumbnail per slot, in a folder per BIOS
// kind), and the save and load requests that savestate_poll serves at an interrupt check. Slots are
// 0..11 inside; every line written for the player names them 1..12, as the menus do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/cycles.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "snapshots/netplay.h"
#include "snapshots/netplay_offline.h"
#include "snapshots/savestate.h"

namespace {

struct SlotState {
    bool configured = false;
    std::string root, dir, token, disc_token;
    uint32_t checksum = 0, entry = 0;
    int save_pending = -1, load_pending = -1;
    int defer_slot = -1;
    double defer_t0 = 0;
    std::vector<uint8_t> blob;
    bool blob_pending = false;
    bool title_blocked = false;
    bool save_failed = false, load_failed = false, load_completed = false;
    uint32_t last_save_pc = 0;
    std::string last_error;
    // The request the debug server reports: how many were taken, the last one's kind and slot, and
    // whether it was carried out (0 while pending or when it failed).
    uint32_t generation = 0;
    int last_op = 0; // 0 save, 1 load
    int last_slot = -1;
    int last_ok = 0;
};

SlotState s;
double (*s_clock)() = nullptr;

void note_request(int op, int slot)
{
    ++s.generation;
    s.last_op = op;
    s.last_slot = slot;
    s.last_ok = 0;
}

double now_ms()
{
    if (s_clock)
        return s_clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void make_dir(const std::string &d)
{
    if (d.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
}

// A run killed while it wrote a slot leaves the temporary beside the slot's files, and nothing else
// would ever remove it. Slot files are written by one process at a time (the one running the game).
void remove_stale_slot_temporaries(const std::string &d)
{
    std::error_code ec;
    std::vector<std::string> bases;
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr size_t kTail = 11; // ".XXXXXX.tmp"
        if (name.size() > kTail && name.rfind("state_", 0) == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            bases.push_back(name.substr(0, name.size() - kTail));
    }
    for (const std::string &base : bases)
        host_remove_stale_temporaries(std::filesystem::path(d) / base);
}

bool pc_acceptable(uint32_t pc)
{
    return pc != 0 && (pc & 3) == 0 && pc != 0x80000000u && pc != 0x80000080u && pc != 0xBFC00180u &&
           psx_is_dispatchable(pc);
}

void set_error(const std::string &e)
{
    s.last_error = e;
    std::fprintf(stderr, "savestate: %s\n", e.c_str());
}

// A request turned away before it was noted: logged, and told to the player.
void refuse(int is_load, int slot, const char *reason)
{
    set_error(reason);
    savestate_devices().frontend_refused(is_load, slot, reason);
}

bool refused(int is_load, int slot)
{
    if (s.title_blocked) {
        refuse(is_load, slot, "Save states are unavailable in this game mode");
        return true;
    }
    if (!s.configured) {
        refuse(is_load, slot, "Save states are not available yet");
        return true;
    }
    return false;
}

// A slot's picture and HD texture residency, staged beside their files while the state is written.
struct SlotCompanion {
    const char *ext = ""; // ".thumb", ".hdres"
    bool have = false;    // there is something to keep for the new state
    HostStagedFile staged;
};

std::string thumb_bytes();
bool residency_bytes(std::string &bytes);

void stage_companion(int slot, SlotCompanion &c, const std::string &bytes)
{
    std::string err;
    if (!host_stage_file(savestate_slot_path(slot, c.ext), bytes, c.staged, err))
        std::fprintf(stderr, "savestate: %s companion not written: %s\n", c.ext, err.c_str());
}

// Puts a staged companion in place; one that could not be made, or has nothing to keep, leaves no
// file behind: the old one belongs to the state just replaced.
void commit_companion(int slot, SlotCompanion &c)
{
    std::string err;
    if (c.have && !c.staged.temp.empty() && host_commit_staged(c.staged, err))
        return;
    if (!err.empty())
        std::fprintf(stderr, "savestate: %s companion not written: %s\n", c.ext, err.c_str());
    std::error_code ec;
    std::filesystem::remove(savestate_slot_path(slot, c.ext), ec);
    if (ec)
        std::fprintf(stderr, "savestate: %s: stale companion not removed: %s\n",
                     savestate_slot_path(slot, c.ext).c_str(), ec.message().c_str());
}

void serve_save(CPUState *state, uint32_t hint)
{
    const int slot = s.save_pending;
    const uint32_t candidates[] = {
        psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0u,
        hint,
        state->pc,
        psx_compiled_irq_resume_pc(),
        psx_last_irq_check_pc(),
        state->gpr[31],
    };
    uint32_t pc = 0;
    for (uint32_t c : candidates) {
        if (pc_acceptable(c)) {
            pc = c;
            break;
        }
    }
    const bool may = pc != 0 && (hint != 0 || (state->pc != 0 && ((pc ^ state->pc) & 0x1FFFFFFFu) == 0)) &&
                     psx_irq_resume_context_snapshot_safe_at(pc);
    if (!may) {
        if (s.defer_slot != slot) {
            s.defer_slot = slot;
            s.defer_t0 = now_ms();
            std::fprintf(stderr, "savestate: deferring slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X)\n",
                         slot + 1, hint, state->pc);
        }
        if (now_ms() - s.defer_t0 < kSaveDeferMs)
            return;
        s.save_pending = -1;
        s.defer_slot = -1;
        s.last_save_pc = 0;
        s.save_failed = true;
        s.last_ok = 0;
        set_error("SAVE FAILED slot " + std::to_string(slot + 1) + " — no safe resume PC");
        savestate_devices().frontend_notify(0, slot, 0);
        return;
    }
    s.save_pending = -1;
    s.defer_slot = -1;
    CPUState copy = *state;
    copy.pc = pc;
    const std::string path = savestate_slot_path(slot);
    std::string err;
    make_dir(s.dir);
    // The companions are made and staged first and put in place only once the state is: a failed
    // save leaves the slot's three files as they were, and a saved one never sits beside the picture
    // or residency of the state it replaced.
    SlotCompanion thumb, residency;
    thumb.ext = ".thumb";
    thumb.have = true;
    residency.ext = ".hdres";
    stage_companion(slot, thumb, thumb_bytes());
    std::string blob;
    residency.have = residency_bytes(blob);
    if (residency.have)
        stage_companion(slot, residency, blob);
    if (boot_state_save(&copy, s.checksum, s.entry, path, err)) {
        s.last_save_pc = pc;
        s.save_failed = false;
        s.last_ok = 1;
        commit_companion(slot, thumb);
        commit_companion(slot, residency);
        std::fprintf(stderr, "savestate: SAVED slot %d @ pc=0x%08X -> %s\n", slot + 1, pc, path.c_str());
    } else {
        host_discard_staged(thumb.staged);
        host_discard_staged(residency.staged);
        s.last_save_pc = 0;
        s.save_failed = true;
        s.last_ok = 0;
        set_error("SAVE FAILED slot " + std::to_string(slot + 1) + ": " + err);
    }
    savestate_devices().frontend_notify(0, slot, s.save_failed ? 0 : 1);
}

// Applies the pending load; true when the machine is to resume at state->pc. Kept apart from the
// resume, which leaves by the scheduler's escape and would skip the destructors of anything still in
// scope (the 4 MiB backup leaked at every load).
bool apply_pending_load(CPUState *state)
{
    const int slot = s.load_pending;
    s.load_pending = -1;
    const double t0 = now_ms();
    const CPUState before = *state;
    std::string err;
    std::vector<uint8_t> backup;
    bool ok = boot_state_save_buffer(state, s.checksum, s.entry, true, backup, err);
    const bool blob = s.blob_pending;
    if (!ok) {
        err = "cannot take the backup: " + err;
    } else if (blob) {
        ok = boot_state_load_buffer(s.blob.data(), s.blob.size(), s.checksum, s.entry, state, err);
    } else {
        ok = boot_state_load(savestate_slot_path(slot), s.checksum, s.entry, state, err);
    }
    if (ok && !pc_acceptable(state->pc)) {
        // The state applied but cannot be resumed: the backup taken before it puts the machine back.
        err = "resume pc " + std::to_string(state->pc) + " is null or not dispatchable";
        ok = false;
        std::string rerr;
        if (!boot_state_load_buffer(backup.data(), backup.size(), s.checksum, s.entry, state, rerr))
            std::fprintf(stderr, "savestate: restoring the backup failed: %s\n", rerr.c_str());
        *state = before;
    }
    s.blob.clear();
    s.blob.shrink_to_fit();
    s.blob_pending = false;
    // A blob comes from a tool, not from a slot the player picked: it has no notice.
    if (!ok) {
        s.load_failed = true;
        s.last_ok = 0;
        set_error("LOAD FAILED " + (blob ? std::string("blob") : "slot " + std::to_string(slot + 1)) + ": " + err);
        if (!blob)
            savestate_devices().frontend_notify(1, slot, 0);
        return false;
    }
    savestate_resync_after_load(state);
    s.load_completed = true;
    s.last_ok = 1;
    savestate_devices().frontend_on_loaded();
    // After the restage: the companion's tracking belongs to the VRAM the state restored.
    if (!blob)
        savestate_read_hd_residency(slot);
    std::fprintf(stderr, "savestate: LOADED %s %d -> resuming pc=0x%08X (%.1f ms)\n", blob ? "blob" : "slot",
                 blob ? slot : slot + 1, state->pc, now_ms() - t0);
    if (!blob)
        savestate_devices().frontend_notify(1, slot, 1);
    return true;
}

void serve_load(CPUState *state)
{
    if (apply_pending_load(state))
        psx_scheduler_resume_at(state->pc);
}

} // namespace

void savestate_configure(const char *root, uint32_t bios_checksum, uint32_t entry_pc, const char *bios_token,
                         uint32_t)
{
    s.checksum = bios_checksum;
    s.entry = entry_pc;
    s.configured = true;
    s.root = root ? root : "";
    while (s.root.size() > 1 && (s.root.back() == '/' || s.root.back() == '\\'))
        s.root.pop_back();
    s.token = bios_token ? bios_token : "";
    if (s.root.empty())
        s.dir.clear();
    else if (s.token.empty())
        s.dir = s.root;
    else
        s.dir = s.root + "/" + s.token;
    make_dir(s.dir);
    if (!s.dir.empty())
        remove_stale_slot_temporaries(s.dir);
}

void savestate_set_disc_scope(int n) { s.disc_token = n > 0 ? "_disc" + std::to_string(n) : ""; }

void savestate_set_title_blocked(int on)
{
    s.title_blocked = on != 0;
    if (!on)
        return;
    if (s.save_pending >= 0 || s.defer_slot >= 0)
        s.save_failed = true;
    if (s.load_pending >= 0)
        s.load_failed = true;
    s.save_pending = s.load_pending = s.defer_slot = -1;
    s.last_save_pc = 0;
    s.blob.clear();
    s.blob_pending = false;
}

int savestate_title_blocked() { return s.title_blocked ? 1 : 0; }
const char *savestate_dir() { return s.dir.c_str(); }

std::string savestate_slot_path(int slot, const char *ext)
{
    if (!s.configured || slot < 0 || slot >= kSavestateSlots)
        return {};
    char name[96];
    std::snprintf(name, sizeof name, "state_%08X%s_slot%02d%s", s.entry, s.disc_token.c_str(), slot, ext);
    return s.dir.empty() ? std::string(name) : s.dir + "/" + name;
}

namespace {
SavestateResidencyPort s_residency{};
} // namespace

void savestate_set_residency_port(const SavestateResidencyPort *port)
{
    s_residency = port ? *port : SavestateResidencyPort{};
}

namespace {

// The session's residency blob; false when there is none to keep (no session, or it declined).
bool residency_bytes(std::string &bytes)
{
    uint8_t *blob = nullptr;
    size_t size = 0;
    if (!s_residency.save || s_residency.save(&blob, &size) != 1)
        return false;
    bytes.assign(reinterpret_cast<const char *>(blob), size);
    std::free(blob);
    return true;
}

} // namespace

bool savestate_write_hd_residency(int slot, std::string &err)
{
    const std::string path = savestate_slot_path(slot, ".hdres");
    if (path.empty() || !s_residency.save)
        return true;
    std::string text;
    if (!residency_bytes(text)) {
        // A companion of an older save must not be taken for this one.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return true;
    }
    return host_write_file_atomic(path, text, err);
}

int savestate_read_hd_residency(int slot)
{
    const std::string path = savestate_slot_path(slot, ".hdres");
    std::error_code ec;
    if (path.empty() || !s_residency.load || !std::filesystem::is_regular_file(path, ec))
        return 0;
    std::string text, err;
    if (!host_read_file_bounded(path, 64u << 20, text, err) || text.empty() ||
        s_residency.load(reinterpret_cast<const uint8_t *>(text.data()), text.size()) != 1) {
        std::printf("savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements "
                    "resume on new uploads\n", slot + 1);
        return 0;
    }
    return 1;
}

int savestate_slot_exists(int slot)
{
    const std::string p = savestate_slot_path(slot);
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(p, ec) && std::filesystem::file_size(p, ec) > 0 ? 1 : 0;
}

namespace {

// The display as a slot thumbnail file: magic, width, height, then opaque ARGB words, little-endian.
std::string thumb_bytes()
{
    std::vector<uint32_t> px(kThumbWidth * kThumbHeight);
    savestate_devices().thumbnail(px.data(), kThumbWidth, kThumbHeight);
    std::string text;
    text.reserve(12 + px.size() * 4);
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            text.push_back(char(v >> (8 * i)));
    };
    put(kThumbMagic);
    put(kThumbWidth);
    put(kThumbHeight);
    for (uint32_t p : px)
        put(p | 0xFF000000u);
    return text;
}

} // namespace

bool savestate_capture_thumb(int slot, std::string &err)
{
    const std::string path = savestate_slot_path(slot, ".thumb");
    if (path.empty()) {
        err = "savestates are not configured";
        return false;
    }
    return host_write_file_atomic(path, thumb_bytes(), err);
}

bool savestate_read_thumb(int slot, std::vector<uint32_t> &pixels, std::string &err)
{
    const std::string path = savestate_slot_path(slot, ".thumb");
    if (path.empty()) {
        err = "savestates are not configured";
        return false;
    }
    std::string text;
    const size_t want = 12 + size_t(kThumbWidth) * kThumbHeight * 4;
    if (!host_read_file_bounded(path, want, text, err))
        return false;
    auto get = [&](size_t off) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(text[off + i])) << (8 * i);
        return v;
    };
    if (text.size() != want || get(0) != kThumbMagic || get(4) != uint32_t(kThumbWidth) ||
        get(8) != uint32_t(kThumbHeight)) {
        err = path + ": not a 128 x 96 slot thumbnail";
        return false;
    }
    pixels.resize(size_t(kThumbWidth) * kThumbHeight);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = get(12 + 4 * i);
    return true;
}

namespace {

// The bounds of a slot file, for the entry that reads one and the one that writes one alike.
bool slot_file_size_ok(const std::string &path, uint64_t size, std::string &err)
{
    if (size == 0) {
        err = path + ": empty";
        return false;
    }
    if (size > kSlotFileMaxBytes) {
        err = path + ": " + std::to_string(size) + " bytes, larger than a slot file's " +
              std::to_string(kSlotFileMaxBytes);
        return false;
    }
    return true;
}

// The header check a slot's state must pass to be offered and loaded here: this BIOS, this game,
// this build (see boot_state_check_buffer for the reasons).
int slot_header_ok(const uint8_t *data, size_t size, char *reason, size_t reason_size)
{
    return boot_state_check_buffer(data, size, s.checksum, s.entry, reason, reason_size);
}

} // namespace

int savestate_slot_compatible(int slot, char *reason, size_t reason_size)
{
    auto say = [&](const char *t) {
        if (reason && reason_size)
            std::snprintf(reason, reason_size, "%s", t);
    };
    if (!s.configured) {
        say("not_configured");
        return 0;
    }
    std::string text, err;
    if (!host_read_file_bounded(savestate_slot_path(slot), kStateMaxBytes, text, err) || text.empty()) {
        say("missing");
        return 0;
    }
    return slot_header_ok(reinterpret_cast<const uint8_t *>(text.data()), text.size(), reason, reason_size);
}

void savestate_get_integrity(uint32_t *checksum, uint32_t *entry)
{
    if (checksum)
        *checksum = s.checksum;
    if (entry)
        *entry = s.entry;
}

bool savestate_read_slot(int slot, std::vector<uint8_t> &data, std::string &err)
{
    const std::string path = savestate_slot_path(slot);
    if (path.empty()) {
        err = s.configured ? "slot " + std::to_string(slot) + " is not one of the 12 slots"
                           : "savestates are not configured";
        return false;
    }
    std::string text;
    if (!host_read_file_bounded(path, kSlotFileMaxBytes, text, err) || !slot_file_size_ok(path, text.size(), err))
        return false;
    data.assign(text.begin(), text.end());
    return true;
}

bool savestate_write_slot(int slot, const uint8_t *data, size_t size, std::string &err)
{
    const std::string path = savestate_slot_path(slot);
    if (path.empty()) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                     s.dir.c_str(), s.configured ? 1 : 0);
        err = s.configured ? "slot " + std::to_string(slot) + " is not one of the 12 slots"
                           : "savestates are not configured";
        return false;
    }
    if (!data || size == 0) {
        err = path + ": no state to write";
        std::fprintf(stderr, "savestate: write_slot %s\n", err.c_str());
        return false;
    }
    // What the slot entries would not read back or load is refused before it can replace the slot's
    // file: a good state there stays. The loader's own whole-blob check, not the header alone: a
    // whole header over cut sections passes the header check and is refused at the load.
    std::string why;
    bool acceptable = slot_file_size_ok(path, size, err);
    if (acceptable && !boot_state_validate(data, size, s.checksum, s.entry, why)) {
        err = path + ": not a state these slots load (" + why + ")";
        acceptable = false;
    }
    if (!acceptable) {
        std::fprintf(stderr, "savestate: write_slot refused: %s\n", err.c_str());
        return false;
    }
    make_dir(s.dir);
    // Whole or not at all: a failed write leaves no partial file, and a slot's earlier state stays.
    if (!host_write_file_atomic(path, std::string(reinterpret_cast<const char *>(data), size), err)) {
        std::fprintf(stderr, "savestate: write_slot failed: %s\n", err.c_str());
        return false;
    }
    return true;
}

namespace {

int request_save_inner(int slot)
{
    if (refused(0, slot) || slot < 0 || slot >= kSavestateSlots)
        return 0;
    s.save_failed = false;
    s.last_save_pc = 0;
    s.defer_slot = -1;
    s.save_pending = slot;
    note_request(0, slot);
    return 1;
}

int request_load_inner(int slot)
{
    if (refused(1, slot) || slot < 0 || slot >= kSavestateSlots)
        return 0;
    if (!psx_hle_scheduler_enabled()) {
        refuse(1, slot, "Cannot load: this run uses the legacy thread scheduler");
        return 0;
    }
    s.load_failed = s.load_completed = false;
    s.load_pending = slot;
    note_request(1, slot);
    return 1;
}

// A netplay session saves and loads only through its own synced path.
bool netplay_refuses()
{
    if (!psx_netplay_active())
        return false;
    std::fprintf(stderr, "%s\n",
                 psx_netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)"
                                       : "savestate: netplay guest cannot save/load (host-only)");
    return true;
}

// A pending blob goes, and with it the load that would have taken it (the pending slot of a blob
// load is 0, which would otherwise read slot 0's file in its place).
void drop_pending_blob()
{
    if (!s.blob_pending)
        return;
    s.blob.clear();
    s.blob.shrink_to_fit();
    s.blob_pending = false;
    s.load_pending = -1;
}

} // namespace

int savestate_request_save(int slot) { return netplay_refuses() ? 0 : request_save_inner(slot); }

bool savestate_request_load(int slot) { return !netplay_refuses() && request_load_inner(slot) == 1; }

int savestate_request_save_protocol(int slot) { return request_save_inner(slot); }

int savestate_request_load_protocol(int slot)
{
    drop_pending_blob();
    return request_load_inner(slot);
}

int savestate_request_load_blob_protocol(const uint8_t *data, size_t size)
{
    if (s.title_blocked) {
        refuse(1, -1, "Save states are unavailable in this game mode");
        return 0;
    }
    if (!s.configured) {
        set_error("load_blob — not configured");
        return 0;
    }
    if (!data || size < 1 || size > kStateMaxBytes) {
        set_error("load_blob refused: " + std::to_string(size) + " bytes (a state blob is 1 byte to 64 MiB)");
        return 0;
    }
    if (!psx_hle_scheduler_enabled()) {
        set_error("load_blob requires the HLE scheduler");
        return 0;
    }
    std::vector<uint8_t> copy;
    try {
        copy.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        set_error("load_blob malloc(" + std::to_string(size) + ") failed");
        return 0;
    }
    s.blob = std::move(copy);
    s.blob_pending = true;
    s.load_failed = s.load_completed = false;
    s.load_pending = 0;
    note_request(1, -1);
    return 1;
}

int savestate_pending() { return (s.save_pending >= 0 || s.load_pending >= 0) ? 1 : 0; }

void savestate_status_json(char *buf, size_t size)
{
    if (!buf || !size)
        return;
    std::snprintf(buf, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                  s.generation, savestate_pending(), s.last_ok, s.last_op ? "load" : "save", s.last_slot);
}

int savestate_take_load_completed()
{
    const int v = s.load_completed;
    s.load_completed = false;
    return v;
}
int savestate_take_load_failed()
{
    const int v = s.load_failed;
    s.load_failed = false;
    return v;
}
int savestate_take_save_failed()
{
    const int v = s.save_failed;
    s.save_failed = false;
    return v;
}
uint32_t savestate_last_save_pc() { return s.last_save_pc; }
const std::string &savestate_last_error() { return s.last_error; }
uint32_t savestate_pick_resume_pc(const CPUState *state, uint32_t hint)
{
    const uint32_t candidates[] = {
        psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0u,
        hint,
        state->pc,
        psx_compiled_irq_resume_pc(),
        psx_last_irq_check_pc(),
        state->gpr[31],
    };
    for (uint32_t c : candidates)
        if (pc_acceptable(c))
            return psx_irq_resume_context_snapshot_safe_at(c) ? c : 0u;
    return 0;
}

void savestate_resync_after_load(CPUState *state)
{
    psx_cycles_resync_after_restore(state);
    interrupts_resync_after_restore();
    savestate_devices().after_load();
}

void savestate_set_clock_for_test(double (*clock)()) { s_clock = clock; }

void savestate_poll(CPUState *state, uint32_t resume_pc)
{
    if (!state || (s.save_pending < 0 && s.load_pending < 0))
        return;
    if (s.save_pending >= 0)
        serve_save(state, resume_pc);
    if (s.load_pending >= 0 && s.save_pending < 0)
        serve_load(state);
}

// The one-shot boot capture has no caller that arms it in this system.
void boot_state_trigger_capture(CPUState *) {}
