// memcard: the two card slots, their files (loaded whole, written back whole through a temporary
// file and a rename), formatting, rebinding, raw import and export and the card-file summary.
#include "input/memcard.h"
#include "input/memcard_internal.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "platform/atomic_file.h"

namespace fs = std::filesystem;

namespace {

struct MemcardState {
    MemcardSlot cards[2];       // slot 0 = port 1
    bool flush_failed[2]; // the last write-back failed and was reported; quiet until one succeeds
};

MemcardState s;

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

void set_path(MemcardSlot &c, const char *path)
{
    std::snprintf(c.path, sizeof c.path, "%s", path ? path : "");
}

// Creates a folder and its missing parents; failures show up when the card file is written.
void ensure_dir(const fs::path &dir)
{
    if (dir.empty())
        return;
    std::error_code ec;
    fs::create_directories(dir, ec);
}

// The folder part of a card path, for creating it when a slot is bound there.
fs::path folder_of(const char *path)
{
    return fs::path(path).parent_path();
}

std::string default_card_path(const std::string &folder, int slot)
{
    return folder + "/card" + std::to_string(slot + 1) + ".mcd";
}

bool write_image(const char *path, const uint8_t *image, std::string &err)
{
    const std::string bytes(reinterpret_cast<const char *>(image), kMemcardBytes);
    return host_write_file_atomic(fs::path(path), bytes, err);
}

// Reads a card file: 1 when it holds exactly one card, 0 when it exists but does not (too short or
// too long; such a file is never written over), -1 when it does not open.
int read_card_file(const char *path, uint8_t *image)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -1;
    const size_t got = std::fread(image, 1, kMemcardBytes, f);
    const bool longer = got == size_t(kMemcardBytes) && std::fgetc(f) != EOF;
    std::fclose(f);
    if (got == size_t(kMemcardBytes) && !longer)
        return 1;
    std::fprintf(stderr, "velmorath runtime: %s: not a %d-byte memory card image; the slot holds no card\n",
                 path, kMemcardBytes);
    return 0;
}

// Loads the bound file into the slot; a missing file is created from create_from (a freshly
// formatted card when null).
void load_bound(int slot, const uint8_t *create_from)
{
    MemcardSlot &c = s.cards[slot];
    c.present = 0;
    c.dirty = 0;
    s.flush_failed[slot] = false;
    if (!c.path[0])
        return;
    const int r = read_card_file(c.path, c.image);
    if (r >= 0) {
        c.present = r;
        return;
    }
    if (create_from)
        std::memcpy(c.image, create_from, kMemcardBytes);
    else
        memcard_format(c.image);
    std::string err;
    if (!write_image(c.path, c.image, err)) {
        std::fprintf(stderr, "velmorath runtime: cannot create memory card %d: %s\n", slot + 1, err.c_str());
        return;
    }
    c.present = 1;
}

// Binds a slot to another file: unsaved changes go to the old file first, then the new file's card
// is loaded (a missing one is created from create_from, or freshly formatted).
void rebind(int slot, const char *path, const uint8_t *create_from)
{
    memcard_flush(slot);
    MemcardSlot &c = s.cards[slot];
    set_path(c, path);
    ensure_dir(folder_of(c.path));
    load_bound(slot, create_from);
}

void unbind(int slot)
{
    memcard_flush(slot);
    MemcardSlot &c = s.cards[slot];
    c.path[0] = '\0';
    c.present = 0;
    c.dirty = 0;
    s.flush_failed[slot] = false;
}

} // namespace

bool mc_header_valid(const uint8_t *image)
{
    return image[0] == 'M' && image[1] == 'C' && image[127] == mc_xor_bytes(image, 127);
}

void memcard_format(uint8_t *image)
{
    std::memset(image, 0, kMemcardBlockBytes);
    std::memset(image + kMemcardBlockBytes, 0xFF, kMemcardBytes - kMemcardBlockBytes);
    uint8_t *header = image;
    header[0] = 'M';
    header[1] = 'C';
    header[127] = mc_xor_bytes(header, 127);
    for (int f = 1; f <= 15; ++f) {
        uint8_t *d = image + f * kMemcardSectorBytes;
        d[0] = 0xA0;
        d[8] = 0xFF;
        d[9] = 0xFF;
        d[127] = mc_xor_bytes(d, 127);
    }
    for (int f = 16; f <= 35; ++f) {
        uint8_t *b = image + f * kMemcardSectorBytes;
        std::memset(b, 0xFF, 4);
        b[8] = 0xFF;
        b[9] = 0xFF;
        b[127] = mc_xor_bytes(b, 127);
    }
    std::memcpy(image + 63 * kMemcardSectorBytes, header, kMemcardSectorBytes);
}

int memcard_format_file(const char *path)
{
    if (!path || !path[0])
        return -1;
    static uint8_t image[kMemcardBytes];
    memcard_format(image);
    std::string err;
    if (!write_image(path, image, err)) {
        std::fprintf(stderr, "velmorath runtime: cannot format memory card: %s\n", err.c_str());
        return -1;
    }
    return 0;
}

void memcard_init_slots(const std::string &folder, const MemcardSlotConfig slots[2])
{
    for (int i = 0; i < 2; ++i) {
        s.cards[i].path[0] = '\0';
        s.cards[i].present = 0;
        s.cards[i].dirty = 0;
        s.flush_failed[i] = false;
    }
    if (!folder.empty())
        ensure_dir(fs::path(folder));
    for (int slot = 0; slot < 2; ++slot) {
        if (slots && !slots[slot].enabled)
            continue;
        std::string path;
        if (slots && !slots[slot].path.empty())
            path = slots[slot].path;
        else if (!folder.empty())
            path = default_card_path(folder, slot);
        else
            continue;
        if (path.size() >= size_t(kMemcardPathMax)) {
            std::fprintf(stderr, "velmorath runtime: memory card %d: path too long: %s\n", slot + 1, path.c_str());
            continue;
        }
        set_path(s.cards[slot], path.c_str());
        ensure_dir(folder_of(s.cards[slot].path));
        load_bound(slot, nullptr);
    }
}

void memcard_init(const std::string &folder) { memcard_init_slots(folder, nullptr); }

void memcard_reset()
{
    for (int i = 0; i < 2; ++i) {
        std::memset(s.cards[i].image, 0, kMemcardBytes);
        s.cards[i].path[0] = '\0';
        s.cards[i].present = 0;
        s.cards[i].dirty = 0;
        s.flush_failed[i] = false;
    }
}

int memcard_read_sector(int slot, int sector, uint8_t out[128])
{
    if (!valid_slot(slot) || sector < 0 || sector >= kMemcardSectors || !s.cards[slot].present)
        return -1;
    std::memcpy(out, s.cards[slot].image + sector * kMemcardSectorBytes, kMemcardSectorBytes);
    return 0;
}

int memcard_write_sector(int slot, int sector, const uint8_t data[128])
{
    if (!valid_slot(slot) || sector < 0 || sector >= kMemcardSectors || !s.cards[slot].present)
        return -1;
    std::memcpy(s.cards[slot].image + sector * kMemcardSectorBytes, data, kMemcardSectorBytes);
    s.cards[slot].dirty = 1;
    return 0;
}

int memcard_is_present(int slot) { return valid_slot(slot) ? s.cards[slot].present : 0; }

int memcard_is_dirty(int slot) { return valid_slot(slot) ? s.cards[slot].dirty : 0; }

void memcard_flush(int slot)
{
    if (!valid_slot(slot))
        return;
    MemcardSlot &c = s.cards[slot];
    if (!c.dirty || !c.path[0])
        return;
    std::string err;
    if (!write_image(c.path, c.image, err)) {
        // Kept dirty: the next flush tries again. Reported once per run of failures, since the host
        // frame retries every frame.
        if (!s.flush_failed[slot])
            std::fprintf(stderr, "velmorath runtime: memory card %d not saved (will retry): %s\n", slot + 1,
                         err.c_str());
        s.flush_failed[slot] = true;
        return;
    }
    if (s.flush_failed[slot])
        std::fprintf(stderr, "velmorath runtime: memory card %d saved to %s\n", slot + 1, c.path);
    s.flush_failed[slot] = false;
    c.dirty = 0;
}

void memcard_flush_all()
{
    memcard_flush(0);
    memcard_flush(1);
}

int memcard_debug_info(int slot, char *path_out, size_t path_size, uint8_t magic_out[2], int32_t *present_out,
                       int32_t *dirty_out)
{
    if (!valid_slot(slot))
        return -1;
    const MemcardSlot &c = s.cards[slot];
    if (path_out && path_size > 0)
        std::snprintf(path_out, path_size, "%s", c.path);
    if (magic_out) {
        magic_out[0] = c.image[0];
        magic_out[1] = c.image[1];
    }
    if (present_out)
        *present_out = c.present;
    if (dirty_out)
        *dirty_out = c.dirty;
    return 0;
}

int memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t length, uint8_t *out)
{
    if (!valid_slot(slot) || !s.cards[slot].present || offset > 0x1FFFFu || length == 0 || !out)
        return 0;
    const uint32_t n = length < uint32_t(kMemcardBytes) - offset ? length : uint32_t(kMemcardBytes) - offset;
    std::memcpy(out, s.cards[slot].image + offset, n);
    return int(n);
}

int memcard_export_raw(int slot, uint8_t *out)
{
    if (!valid_slot(slot) || !out || !s.cards[slot].present)
        return -1;
    std::memcpy(out, s.cards[slot].image, kMemcardBytes);
    return 0;
}

int memcard_import_raw(int slot, const uint8_t *data)
{
    if (!valid_slot(slot) || !data || !s.cards[slot].path[0])
        return -1;
    MemcardSlot &c = s.cards[slot];
    std::string err;
    if (!write_image(c.path, data, err)) {
        std::fprintf(stderr, "velmorath runtime: memory card %d not imported: %s\n", slot + 1, err.c_str());
        return -1;
    }
    std::memcpy(c.image, data, kMemcardBytes);
    c.present = 1;
    c.dirty = 0;
    s.flush_failed[slot] = false;
    return 0;
}

int memcard_summary_path(const char *path, MemcardSummary *out)
{
    if (!out)
        return -1;
    *out = MemcardSummary{};
    out->total_blocks = 15;
    if (!path || !path[0])
        return 0;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return 0;
    out->exists = 1;
    static uint8_t image[kMemcardBytes];
    const size_t got = std::fread(image, 1, kMemcardBytes, f);
    // A longer file is no card to a slot (read_card_file), so it is none here either.
    const bool longer = got == size_t(kMemcardBytes) && std::fgetc(f) != EOF;
    std::fclose(f);
    out->bytes_read = int64_t(got);
    struct stat st;
    if (::stat(path, &st) == 0)
        out->mtime = int64_t(st.st_mtime);
    if (got != size_t(kMemcardBytes) || longer || image[0] != 'M' || image[1] != 'C')
        return 0;
    out->valid = 1;
    for (int f = 1; f <= 15; ++f) {
        if ((image[f * kMemcardSectorBytes] & 0xF0) != 0x50)
            continue;
        out->used[f - 1] = 1;
        ++out->used_blocks;
    }
    return 0;
}

int memcard_rebind_dir(const char *folder)
{
    if (!folder || !folder[0])
        return -1;
    ensure_dir(fs::path(folder));
    for (int slot = 0; slot < 2; ++slot) {
        MemcardSlot &c = s.cards[slot];
        if (!c.present && !c.path[0])
            continue;
        const std::string path = default_card_path(folder, slot);
        if (path.size() >= size_t(kMemcardPathMax))
            continue;
        // The card moves along when the new folder has none; an unloaded image never does.
        static uint8_t carried[kMemcardBytes];
        const bool carry = c.present != 0;
        if (carry)
            std::memcpy(carried, c.image, kMemcardBytes);
        rebind(slot, path.c_str(), carry ? carried : nullptr);
    }
    return 0;
}

int memcard_rebind_paths(const char *path0, const char *path1)
{
    if (path0 && path0[0] && std::strlen(path0) < size_t(kMemcardPathMax))
        rebind(0, path0, nullptr);
    if (path1 && path1[0] && std::strlen(path1) < size_t(kMemcardPathMax))
        rebind(1, path1, nullptr);
    return 0;
}

int memcard_rebind_path(int slot, const char *path)
{
    if (!valid_slot(slot))
        return -1;
    if (!path || !path[0]) {
        unbind(slot);
        return 0;
    }
    if (std::strlen(path) >= size_t(kMemcardPathMax))
        return -1;
    rebind(slot, path, nullptr);
    return 0;
}

int memcard_reload_bound()
{
    for (int slot = 0; slot < 2; ++slot) {
        MemcardSlot &c = s.cards[slot];
        c.present = 0;
        c.dirty = 0;
        s.flush_failed[slot] = false;
        if (c.path[0])
            c.present = read_card_file(c.path, c.image) == 1 ? 1 : 0;
    }
    return 0;
}

// ---- Shared with the import (memcard_import.cpp) ----

MemcardSlot *memcard_slot_record(int slot) { return valid_slot(slot) ? &s.cards[slot] : nullptr; }
