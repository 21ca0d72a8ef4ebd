// memcard_import: other tools' cards and saves into a slot: whole card images (raw, or behind a
// container header of up to 4 KiB such as .gme) and single saves (.mcs with its 128-byte header, or
// raw blocks starting "SC") inserted into the card's free blocks. The slot changes only when the
// whole import succeeded, its new card written to the slot's file included.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input/memcard.h"
#include "input/memcard_internal.h"

namespace {

constexpr long kMaxImportBytes = 0x800000;
constexpr int kNameMax = 20;
constexpr int kFrame = kMemcardSectorBytes;

void put_text(char *out, size_t size, const char *text)
{
    if (out && size > 0)
        std::snprintf(out, size, "%s", text);
}

int fail(char *err, size_t err_size, const char *text)
{
    put_text(err, err_size, text);
    return -1;
}

// The card goes to the slot's file first; only a card that reached it replaces the slot's card,
// so success is never reported for a save that is not on disk.
int save_card(int slot, const uint8_t *image, char *err, size_t err_size)
{
    std::string why;
    if (memcard_save_and_install(slot, image, why))
        return 0;
    std::fprintf(stderr, "velmorath runtime: memory card %d not imported: %s\n", slot + 1, why.c_str());
    return fail(err, err_size, ("Cannot save the memory card: " + why).c_str());
}

bool state_free(uint8_t state) { return (state & 0xF0) == 0xA0; }

void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

bool all_bytes(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

// A save found in the file: its name and where its blocks start.
struct SingleSave {
    char name[kNameMax + 1];
    const uint8_t *data;
    int blocks;
};

bool find_mcs(const std::vector<uint8_t> &f, const char *path, SingleSave &out)
{
    const size_t size = f.size();
    if (size < size_t(kFrame + kMemcardBlockBytes) || size > 131199 || (size - kFrame) % kMemcardBlockBytes != 0)
        return false;
    if (f[128] != 'S' || f[129] != 'C' || (f[0] & 0xE0) != 0x40)
        return false;
    const uint32_t field = uint32_t(f[4]) | uint32_t(f[5]) << 8 | uint32_t(f[6]) << 16 | uint32_t(f[7]) << 24;
    if (field != 0 && field != uint32_t(size - kFrame))
        return false;
    std::memset(out.name, 0, sizeof out.name);
    for (int i = 0; i < kNameMax && f[10 + i]; ++i)
        out.name[i] = char(f[10 + i]);
    if (!out.name[0])
        mc_name_from_path(path, out.name);
    out.data = f.data() + kFrame;
    out.blocks = int((size - kFrame) / kMemcardBlockBytes);
    return true;
}

bool find_raw_save(const std::vector<uint8_t> &f, const char *path, SingleSave &out)
{
    const size_t size = f.size();
    if (size == 0 || size >= size_t(kMemcardBytes) || size % kMemcardBlockBytes != 0 || f[0] != 'S' || f[1] != 'C')
        return false;
    mc_name_from_path(path, out.name);
    out.data = f.data();
    out.blocks = int(size / kMemcardBlockBytes);
    return true;
}

// Whether a save may go onto the slot's card as it is; a blank slot gets a fresh card first. A
// card that is not blank but not valid either (or a bound file that is no card) is never formatted
// over: that would destroy whatever it holds.
bool prepare_card(const MemcardSlot &c, uint8_t *work, char *err, size_t err_size)
{
    if (c.present && mc_header_valid(c.image)) {
        std::memcpy(work, c.image, kMemcardBytes);
        return true;
    }
    struct stat st;
    const bool bound_file_exists = c.path[0] && ::stat(c.path, &st) == 0;
    const bool blank = c.present ? (all_bytes(c.image, kMemcardBytes, 0x00) || all_bytes(c.image, kMemcardBytes, 0xFF))
                                 : !bound_file_exists;
    if (!blank) {
        fail(err, err_size, "The card in this slot is not a valid memory card; format it before importing a save");
        return false;
    }
    memcard_format(work);
    return true;
}

} // namespace

long mc_find_card_offset(const uint8_t *data, size_t size)
{
    if (!data || size < size_t(kMemcardBytes))
        return -1;
    const size_t last = size - kMemcardBytes < 4096 ? size - kMemcardBytes : 4096;
    for (size_t off = 0; off <= last; ++off) {
        const uint8_t *p = data + off;
        if (p[0] == 'M' && p[1] == 'C' && p[127] == mc_xor_bytes(p, 127))
            return long(off);
    }
    return -1;
}

void mc_name_from_path(const char *path, char out[21])
{
    std::memset(out, 0, kNameMax + 1);
    const char *base = path ? path : "";
    for (const char *p = base; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    int n = 0;
    for (const char *p = base; *p && *p != '.' && n < kNameMax; ++p)
        out[n++] = (*p >= ' ' && *p <= '~') ? *p : '_';
    if (n == 0)
        std::snprintf(out, kNameMax + 1, "%s", "IMPORTED");
}

int mc_insert_blocks(uint8_t *image, const char *name, const uint8_t *data, int n, char *err, size_t err_size)
{
    int free_frames[15];
    int free_count = 0;
    for (int f = 1; f <= 15; ++f)
        if (state_free(image[f * kFrame]))
            free_frames[free_count++] = f;
    if (n < 1 || free_count < n) {
        char text[128];
        std::snprintf(text, sizeof text, "Not enough free space: needs %d block%s, card has %d free", n,
                      n == 1 ? "" : "s", free_count);
        return fail(err, err_size, text);
    }
    for (int f = 1; f <= 15; ++f) {
        const uint8_t *d = image + f * kFrame;
        if (d[0] == 0x51 && std::strncmp(reinterpret_cast<const char *>(d + 10), name, kNameMax) == 0) {
            char text[128];
            std::snprintf(text, sizeof text, "A save named \"%.*s\" is already on this card", kNameMax, name);
            return fail(err, err_size, text);
        }
    }
    for (int j = 0; j < n; ++j) {
        const int f = free_frames[j];
        uint8_t *d = image + f * kFrame;
        std::memset(d, 0, kFrame);
        d[0] = j == 0 ? 0x51 : (j == n - 1 ? 0x53 : 0x52);
        put_u16(d + 8, j == n - 1 ? 0xFFFF : uint16_t(free_frames[j + 1] - 1));
        if (j == 0) {
            put_u32(d + 4, uint32_t(n) * kMemcardBlockBytes);
            std::strncpy(reinterpret_cast<char *>(d + 10), name, kNameMax);
        }
        d[127] = mc_xor_bytes(d, 127);
        std::memcpy(image + f * kMemcardBlockBytes, data + size_t(j) * kMemcardBlockBytes, kMemcardBlockBytes);
    }
    return 0;
}

int memcard_import_external(int slot, const char *path, int mode, int *kind_out, char *label_out,
                            size_t label_size, char *err_out, size_t err_size)
{
    MemcardSlot *c = memcard_slot_record(slot);
    if (!c)
        return fail(err_out, err_size, "Invalid memory-card slot");
    if (!path || !path[0])
        return fail(err_out, err_size, "No file selected");
    // Opened without waiting: a FIFO or device named as the file would hold the game until someone
    // writes to it. Only a regular file is a card or a save.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(err_out, err_size, "Cannot open the selected file");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(err_out, err_size, "The selected file is not a regular file");
    }
    FILE *fp = ::fdopen(fd, "rb");
    if (!fp) {
        ::close(fd);
        return fail(err_out, err_size, "Cannot open the selected file");
    }
    long size = -1;
    if (std::fseek(fp, 0, SEEK_END) == 0)
        size = std::ftell(fp);
    if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        return fail(err_out, err_size, "Cannot read the selected file");
    }
    if (size == 0) {
        std::fclose(fp);
        return fail(err_out, err_size, "The selected file is empty");
    }
    if (size > kMaxImportBytes) {
        std::fclose(fp);
        return fail(err_out, err_size, "That is a PS2 card (too large); PS1 cards are 128 KB");
    }
    std::vector<uint8_t> file;
    try {
        file.resize(size_t(size));
    } catch (...) {
        std::fclose(fp);
        return fail(err_out, err_size, "Out of memory");
    }
    const size_t got = std::fread(file.data(), 1, file.size(), fp);
    std::fclose(fp);
    if (got != file.size())
        return fail(err_out, err_size, "Cannot read the selected file");

    const long card_at = mc_find_card_offset(file.data(), file.size());
    if (card_at >= 0) {
        if (mode == 1)
            return fail(err_out, err_size, "That is a memory card image - use MEMORY CARDS to load it");
        if (save_card(slot, file.data() + card_at, err_out, err_size) != 0)
            return -1;
        if (kind_out)
            *kind_out = 0;
        put_text(label_out, label_size, "CARD IMAGE");
        return 0;
    }
    SingleSave save{};
    if (!find_mcs(file, path, save) && !find_raw_save(file, path, save))
        return fail(err_out, err_size,
                    "Not a PS1 card image or save file (use .mcd/.mcr/.gme/.vm1/.mcs or a MemcardRex raw save)");
    if (mode == 2)
        return fail(err_out, err_size, "That is a single save - use LOAD EXTERNAL SAVE for it");

    static uint8_t work[kMemcardBytes];
    if (!prepare_card(*c, work, err_out, err_size))
        return -1;
    if (mc_insert_blocks(work, save.name, save.data, save.blocks, err_out, err_size) != 0)
        return -1;
    if (save_card(slot, work, err_out, err_size) != 0)
        return -1;
    if (kind_out)
        *kind_out = 1;
    put_text(label_out, label_size, save.name);
    return 0;
}
