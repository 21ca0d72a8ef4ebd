// hd_texture_pack: opening a CRC-32-keyed pack, its upload tracking (fragments of each upload that
// later writes have not touched, indexed by a 32 x 16 grid of 32 x 32-word cells) and its matching.
// The pack record owns everything; tracking and matching belong to the GPU's thread.
#include "textures/hd_texture_pack.h"

#include "textures/hd_texture_pack_internal.h"

#include "platform/host_paths.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;
using namespace hdpack;

namespace {

// Hashes.ini is a short text file; anything this large is not one.
constexpr uint64_t kMaxNamesFileBytes = 16u << 20;
// A pack directory larger than this is refused rather than read without end.
constexpr uint64_t kMaxScannedEntries = 1u << 20;
constexpr uint64_t kMaxKeyFiles = 262144;

// The words' CRC-32 is the CRC-32 of their little-endian bytes, which on a little-endian host are the
// words as they lie in memory: zlib's crc32 (several bytes a step) runs over them directly. Every
// upload is hashed, so this is on the GPU's hot path. Continues from crc (0 to start).
static_assert(std::endian::native == std::endian::little, "the words' bytes are hashed in place");

uint32_t crc_words(uint32_t crc, const uint16_t *words, uint64_t count)
{
    const Bytef *p = reinterpret_cast<const Bytef *>(words);
    uint64_t bytes = count * 2;
    uLong c = crc;
    // zlib takes a 32-bit length.
    while (bytes > 0) {
        const uInt n = bytes > 0x40000000u ? 0x40000000u : uInt(bytes);
        c = crc32(c, p, n);
        p += n;
        bytes -= n;
    }
    return uint32_t(c);
}

} // namespace

namespace {

void write_err(char *err, size_t err_size, const char *text)
{
    if (err && err_size)
        std::snprintf(err, err_size, "%s", text);
}

bool hex_digits(const std::string &s, uint32_t &value)
{
    if (s.empty() || s.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    value = v;
    return true;
}

// "T-C": exactly one dash between 1..8 hexadecimal digits on each side.
bool parse_key(const std::string &text, uint64_t &key)
{
    const size_t dash = text.find('-');
    if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos)
        return false;
    uint32_t t = 0, c = 0;
    if (!hex_digits(text.substr(0, dash), t) || !hex_digits(text.substr(dash + 1), c))
        return false;
    key = uint64_t(t) << 32 | c;
    return true;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool key_file_name(const fs::path &name, uint64_t &key)
{
    const std::string file = name.filename().string();
    if (file.size() < 5 || lower(file.substr(file.size() - 4)) != ".png")
        return false;
    return parse_key(file.substr(0, file.size() - 4), key);
}

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n\f\v";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// The root made absolute and lexically normal, without a trailing separator.
fs::path normal_root(const std::string &text)
{
    fs::path p = fs::absolute(fs::path(text)).lexically_normal();
    if (!p.has_filename() && p != p.root_path())
        p = p.parent_path();
    return p;
}

// Hashes.ini: "key = name" lines; everything else (and a name holding a NUL byte) is skipped. A
// missing file names nothing.
bool read_names(const fs::path &file, std::unordered_map<uint64_t, std::string> &names, std::string &err)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return true;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec)
        return true;
    if (size > kMaxNamesFileBytes) {
        err = file.string() + ": Hashes.ini exceeds 16 MiB";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return true;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == '[')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        uint64_t key = 0;
        if (!parse_key(trim(line.substr(0, eq)), key))
            continue;
        std::string value = trim(line.substr(eq + 1));
        // Names reach their readers as C strings: one holding a NUL byte would arrive cut short
        // (with the blanks before the NUL), so such a line names nothing, as any other malformed one.
        if (value.empty() || value.find('\0') != std::string::npos)
            continue;
        names[key] = std::move(value);
    }
    return true;
}

bool pack_open(const char *root_arg, HdTexturePack &pack, std::string &err)
{
    std::string root_text = root_arg ? root_arg : "";
    if (root_text.empty()) {
        const char *env = std::getenv("VELMORATH_HD_TEXTURE_ROOT");
        root_text = env ? env : "";
    }
    if (root_text.empty()) {
        err = "HD asset root is unset (VELMORATH_HD_TEXTURE_ROOT)";
        return false;
    }
    std::error_code ec;
    fs::path root;
    try {
        root = normal_root(root_text);
    } catch (const std::exception &) {
        err = "HD asset root is not a directory";
        return false;
    }
    if (!fs::is_directory(root, ec)) {
        err = "HD asset root is not a directory";
        return false;
    }

    bool numeric = false;
    {
        fs::directory_iterator it(root, ec), end;
        uint64_t visited = 0;
        for (; !ec && it != end && visited < kMaxScannedEntries; it.increment(ec), ++visited) {
            uint64_t key = 0;
            std::error_code fec;
            if (key_file_name(it->path(), key) && fs::is_regular_file(it->path(), fec)) {
                numeric = true;
                break;
            }
        }
    }
    fs::path replacement_dir, names_file;
    if (numeric) {
        replacement_dir = root;
        names_file = fs::is_regular_file(root / "Hashes.ini", ec) ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
    } else {
        if (!fs::is_regular_file(root / "Hashes.ini", ec)) {
            err = "no numeric PNGs or Hashes.ini + replacement directory found";
            return false;
        }
        std::vector<fs::path> found;
        uint64_t visited = 0;
        for (const fs::directory_entry &e : fs::directory_iterator(root)) {
            if (++visited > kMaxScannedEntries)
                break;
            const std::string name = lower(e.path().filename().string());
            const std::string suffix = "-texture-replacements";
            std::error_code dec;
            if (name.size() > 20 && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                fs::is_directory(e.path(), dec))
                found.push_back(e.path());
        }
        if (found.size() != 1) {
            err = "pack root must contain exactly one *-texture-replacements directory";
            return false;
        }
        replacement_dir = found[0].lexically_normal();
        names_file = root / "Hashes.ini";
    }
    // Every file the pack registers lies inside it once links are resolved: a pack is content from
    // elsewhere, and a link in it must not make the program read a file of the player's outside it.
    const fs::path real_root = fs::canonical(root, ec);
    fs::path real_dir;
    if (ec || !host_resolves_inside(real_root, replacement_dir, real_dir)) {
        err = "replacement directory leads outside the pack root";
        return false;
    }
    pack.root = root.string();
    pack.replacement_dir = replacement_dir.string();

    std::unordered_map<uint64_t, std::string> names;
    if (!read_names(names_file, names, err))
        return false;
    pack.hash_names = names.size();

    // Each file's name (its key) and the path it is read from (a link's target).
    std::vector<std::pair<fs::path, std::string>> files;
    {
        fs::directory_iterator it(replacement_dir, ec), end;
        uint64_t visited = 0;
        for (; !ec && it != end; it.increment(ec)) {
            if (++visited > kMaxScannedEntries || files.size() > kMaxKeyFiles) {
                err = "replacement directory holds more than 262144 numeric PNGs";
                return false;
            }
            uint64_t key = 0;
            std::error_code fec;
            if (!key_file_name(it->path(), key) || !fs::is_regular_file(it->path(), fec))
                continue;
            const fs::path file = it->path().lexically_normal();
            fs::path real = file;
            if (it->is_symlink(fec) && !host_resolves_inside(real_root, file, real)) {
                ++pack.outside_links;
                continue;
            }
            files.emplace_back(file, real.string());
        }
        if (ec) {
            err = "failed to scan replacement directory";
            return false;
        }
    }
    if (files.empty()) {
        err = "replacement directory has no numeric PNGs";
        return false;
    }
    std::sort(files.begin(), files.end());
    pack.entries.reserve(files.size());
    for (const auto &[file, read_from] : files) {
        ++pack.png_files;
        uint64_t key = 0;
        key_file_name(file, key);
        auto found = pack.entries.find(key);
        if (found != pack.entries.end()) {
            if (!found->second.ambiguous) {
                found->second.ambiguous = 1;
                ++pack.ambiguous;
            }
            continue;
        }
        EntryRecord e;
        e.texture_hash = uint32_t(key >> 32);
        e.clut_hash = uint32_t(key);
        e.path = read_from;
        auto name = names.find(key);
        if (name != names.end())
            e.name = name->second;
        pack.entries.emplace(key, std::move(e));
        pack.textures.insert(uint32_t(key >> 32));
    }

    std::vector<uint64_t> keys;
    keys.reserve(pack.entries.size());
    for (const auto &kv : pack.entries)
        keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    uint32_t h = 0x811C9DC5u;
    for (uint64_t k : keys)
        for (int b = 0; b < 8; ++b)
            h = (h ^ uint32_t((k >> (8 * b)) & 0xFF)) * 0x01000193u;
    pack.identity = h ? h : 1;
    return true;
}

// ---- Tracking ----

bool overlaps(const Rect &a, const Rect &b)
{
    return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
           b.y < a.y + a.h;
}

bool overlaps(const HdTextureFragment &f, const Rect &r) { return overlaps(Rect{f.x, f.y, f.w, f.h}, r); }

} // namespace

void hdpack::unite(Rect &acc, const Rect &r)
{
    if (acc.w == 0 || acc.h == 0) {
        acc = r;
        return;
    }
    const int32_t x = std::min(acc.x, r.x), y = std::min(acc.y, r.y);
    const int32_t right = std::max(acc.x + acc.w, r.x + r.w), bottom = std::max(acc.y + acc.h, r.y + r.h);
    acc = Rect{x, y, right - x, bottom - y};
}

namespace {

// The pieces of a rectangle once it wraps at the VRAM edges, each with its place in the original.
std::vector<HdTextureFragment> physical_fragments(int32_t x, int32_t y, int32_t width, int32_t height)
{
    std::vector<HdTextureFragment> out;
    if (width < 1 || width > kHdVramWidth || height < 1 || height > kHdVramHeight)
        return out;
    const int32_t x0 = x & 0x3FF, y0 = y & 0x1FF;
    const int32_t w1 = std::min(width, kHdVramWidth - x0), h1 = std::min(height, kHdVramHeight - y0);
    out.push_back({x0, y0, w1, h1, 0, 0});
    if (w1 < width)
        out.push_back({0, y0, width - w1, h1, w1, 0});
    if (h1 < height)
        out.push_back({x0, 0, w1, height - h1, 0, h1});
    if (w1 < width && h1 < height)
        out.push_back({0, 0, width - w1, height - h1, w1, h1});
    return out;
}

std::vector<Rect> physical_rects(int32_t x, int32_t y, int32_t width, int32_t height)
{
    std::vector<Rect> out;
    for (const HdTextureFragment &f : physical_fragments(x, y, width, height))
        out.push_back({f.x, f.y, f.w, f.h});
    return out;
}

// The parts of f outside r, in the order above, below, left, right.
void subtract_fragment(const HdTextureFragment &f, const Rect &r, std::vector<HdTextureFragment> &out)
{
    if (!overlaps(f, r)) {
        out.push_back(f);
        return;
    }
    const int32_t iy0 = std::max(f.y, r.y), iy1 = std::min(f.y + f.h, r.y + r.h);
    const int32_t ix0 = std::max(f.x, r.x), ix1 = std::min(f.x + f.w, r.x + r.w);
    if (iy0 > f.y)
        out.push_back({f.x, f.y, f.w, iy0 - f.y, f.src_x, f.src_y});
    if (f.y + f.h > iy1)
        out.push_back({f.x, iy1, f.w, f.y + f.h - iy1, f.src_x, f.src_y + (iy1 - f.y)});
    if (ix0 > f.x)
        out.push_back({f.x, iy0, ix0 - f.x, iy1 - iy0, f.src_x, f.src_y + (iy0 - f.y)});
    if (f.x + f.w > ix1)
        out.push_back({ix1, iy0, f.x + f.w - ix1, iy1 - iy0, f.src_x + (ix1 - f.x), f.src_y + (iy0 - f.y)});
}

void cell_span(const Rect &r, int32_t &c0, int32_t &c1, int32_t &r0, int32_t &r1)
{
    c0 = r.x >> 5;
    c1 = r.x + r.w >= 992 ? 31 : (r.x + r.w - 1) >> 5;
    r0 = r.y >> 5;
    r1 = r.y + r.h >= 480 ? 15 : (r.y + r.h - 1) >> 5;
}

void upload_index_add(HdTexturePack &p, size_t index)
{
    Upload &u = p.uploads[index];
    if (u.fragments.empty() || u.bounds.w == 0 || u.bounds.h == 0)
        return;
    p.upload_map[u.id] = index;
    int32_t c0, c1, r0, r1;
    cell_span(u.bounds, c0, c1, r0, r1);
    for (int32_t row = r0; row <= r1; ++row)
        for (int32_t col = c0; col <= c1; ++col) {
            const uint16_t cell = uint16_t(col + row * kGridColumns);
            p.grid[cell].push_back(u.id);
            u.cells.push_back(cell);
        }
}

void upload_index_remove(HdTexturePack &p, Upload &u)
{
    for (uint16_t cell : u.cells) {
        std::vector<uint64_t> &ids = p.grid[cell];
        ids.erase(std::remove(ids.begin(), ids.end(), u.id), ids.end());
    }
    u.cells.clear();
    p.upload_map.erase(u.id);
}

} // namespace

void hdpack::upload_index_rebuild(HdTexturePack &p)
{
    for (auto &cell : p.grid)
        cell.clear();
    p.upload_map.clear();
    p.tracked_bounds = Rect{};
    for (size_t i = 0; i < p.uploads.size(); ++i) {
        p.uploads[i].cells.clear();
        upload_index_add(p, i);
        unite(p.tracked_bounds, p.uploads[i].bounds);
    }
}

namespace {

std::vector<uint64_t> upload_index_collect(const HdTexturePack &p, const std::vector<Rect> &rects)
{
    std::vector<uint64_t> ids;
    for (const Rect &r : rects) {
        if (r.w <= 0 || r.h <= 0)
            continue;
        int32_t c0, c1, r0, r1;
        cell_span(r, c0, c1, r0, r1);
        for (int32_t row = r0; row <= r1; ++row)
            for (int32_t col = c0; col <= c1; ++col) {
                const std::vector<uint64_t> &cell = p.grid[size_t(col + row * kGridColumns)];
                ids.insert(ids.end(), cell.begin(), cell.end());
            }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Rect fragments_bounds(const std::vector<HdTextureFragment> &frags)
{
    Rect b;
    for (const HdTextureFragment &f : frags)
        unite(b, Rect{f.x, f.y, f.w, f.h});
    return b;
}

} // namespace

int hd_texture_pack_create(const char *root, HdTexturePack **out, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = '\0';
    if (!out) {
        write_err(err, err_size, "out_pack is null");
        return 0;
    }
    *out = nullptr;
    try {
        auto pack = std::make_unique<HdTexturePack>();
        std::string why;
        if (!pack_open(root, *pack, why)) {
            write_err(err, err_size, why.c_str());
            return 0;
        }
        *out = pack.release();
        return 1;
    } catch (const std::exception &e) {
        write_err(err, err_size, e.what());
        return 0;
    }
}

void hd_texture_pack_destroy(HdTexturePack *pack)
{
    if (!pack)
        return;
    decode_cache_stop(pack->cache);
    delete pack;
}

void hd_texture_pack_get_info(const HdTexturePack *pack, HdTexturePackInfo *info)
{
    if (!info)
        return;
    *info = HdTexturePackInfo{};
    if (!pack)
        return;
    info->root = pack->root.c_str();
    info->replacement_dir = pack->replacement_dir.c_str();
    info->png_files = pack->png_files;
    info->replacements = pack->entries.size() - pack->ambiguous;
    info->ambiguous = pack->ambiguous;
    info->hash_names = pack->hash_names;
    info->outside_links = pack->outside_links;
}

int hd_texture_pack_lookup(const HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash,
                           HdTextureLookup *out)
{
    if (out)
        *out = HdTextureLookup{};
    if (!pack)
        return -1;
    auto it = pack->entries.find(uint64_t(texture_hash) << 32 | clut_hash);
    if (it == pack->entries.end())
        return 0;
    if (it->second.ambiguous)
        return 2;
    if (out) {
        out->texture_hash = it->second.texture_hash;
        out->clut_hash = it->second.clut_hash;
        out->path = it->second.path.c_str();
        out->name = it->second.name.c_str();
    }
    return 1;
}

uint32_t hd_texture_pack_identity(const HdTexturePack *pack) { return pack ? pack->identity : 0; }

int hd_texture_pack_has_texture(const HdTexturePack *pack, uint32_t crc)
{
    return pack && pack->textures.count(crc) ? 1 : 0;
}

uint32_t hd_texture_crc32_words_le(const uint16_t *words, uint64_t count)
{
    if (!words || count == 0)
        return 0;
    return crc_words(0, words, count);
}

uint32_t hd_texture_hash_clut(const uint16_t *vram, uint64_t vram_words, int32_t clut_x, int32_t clut_y,
                              int32_t mode)
{
    if (!vram || vram_words < kHdVramWords || (mode != 0 && mode != 1))
        return 0;
    const int32_t n = mode == 0 ? 16 : 256;
    const uint16_t *row = vram + size_t(clut_y & 0x1FF) * kHdVramWidth;
    // A CLUT that runs past column 1023 continues at column 0 of the same row.
    const int32_t x = clut_x & 0x3FF, first = n < kHdVramWidth - x ? n : kHdVramWidth - x;
    const uint32_t c = crc_words(0, row + x, uint64_t(first));
    return first == n ? c : crc_words(c, row, uint64_t(n - first));
}

void hd_texture_pack_invalidate(HdTexturePack *pack, int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (!pack)
        return;
    x = uint16_t(x);
    y = uint16_t(y);
    width = uint16_t(width);
    height = uint16_t(height);
    if (width < 1 || width > kHdVramWidth || height < 1 || height > kHdVramHeight)
        return;
    if (pack->tracked_bounds.w == 0 || pack->tracked_bounds.h == 0)
        return;
    if (x + width <= kHdVramWidth && y + height <= kHdVramHeight &&
        !overlaps(Rect{x, y, width, height}, pack->tracked_bounds))
        return;
    const std::vector<Rect> pieces = physical_rects(x, y, width, height);
    for (uint64_t id : upload_index_collect(*pack, pieces)) {
        auto found = pack->upload_map.find(id);
        if (found == pack->upload_map.end())
            continue;
        // The index outlives the map entry that upload_index_remove erases below.
        const size_t index = found->second;
        Upload &u = pack->uploads[index];
        bool changed = false;
        for (const Rect &piece : pieces) {
            if (!overlaps(u.bounds, piece))
                continue;
            std::vector<HdTextureFragment> kept;
            for (const HdTextureFragment &f : u.fragments)
                subtract_fragment(f, piece, kept);
            u.fragments.swap(kept);
            changed = true;
            u.bounds = fragments_bounds(u.fragments);
            if (u.fragments.empty())
                break;
        }
        if (!changed)
            continue;
        upload_index_remove(*pack, u);
        if (u.fragments.empty())
            u.bounds = Rect{};
        else
            upload_index_add(*pack, index);
    }
    const size_t before = pack->uploads.size();
    pack->uploads.erase(std::remove_if(pack->uploads.begin(), pack->uploads.end(),
                                       [](const Upload &u) { return u.fragments.empty(); }),
                        pack->uploads.end());
    if (pack->uploads.size() != before)
        upload_index_rebuild(*pack);
}

int hd_texture_pack_track_upload(HdTexturePack *pack, int32_t x, int32_t y, int32_t width, int32_t height,
                                 const uint16_t *words, uint64_t count, uint32_t *out_crc)
{
    if (out_crc)
        *out_crc = 0;
    if (!pack || !words || width < 1 || width > kHdVramWidth || height < 1 || height > kHdVramHeight ||
        count < uint64_t(width) * uint64_t(height))
        return 0;
    const uint32_t crc = hd_texture_crc32_words_le(words, uint64_t(width) * uint64_t(height));
    hd_texture_pack_invalidate(pack, x, y, width, height);
    Upload u;
    u.id = pack->next_upload_id++;
    u.crc = crc;
    u.width = uint16_t(width);
    u.height = uint16_t(height);
    u.fragments = physical_fragments(x, y, width, height);
    u.bounds = fragments_bounds(u.fragments);
    pack->uploads.push_back(std::move(u));
    // The index held every earlier upload already; only the new one joins it.
    upload_index_add(*pack, pack->uploads.size() - 1);
    unite(pack->tracked_bounds, pack->uploads.back().bounds);
    if (out_crc)
        *out_crc = crc;
    return 1;
}

void hd_texture_pack_reset_tracking(HdTexturePack *pack)
{
    if (!pack)
        return;
    pack->uploads.clear();
    for (auto &cell : pack->grid)
        cell.clear();
    pack->upload_map.clear();
    pack->tracked_bounds = Rect{};
}

uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack *pack) { return pack ? pack->uploads.size() : 0; }

void hd_texture_pack_tracked_uploads(const HdTexturePack *pack, std::vector<HdTextureUploadView> &out)
{
    out.clear();
    if (!pack)
        return;
    for (const Upload &u : pack->uploads) {
        HdTextureUploadView v;
        v.id = u.id;
        v.crc = u.crc;
        v.width = u.width;
        v.height = u.height;
        v.bounds = HdTextureFragment{u.bounds.x, u.bounds.y, u.bounds.w, u.bounds.h, 0, 0};
        v.fragments = u.fragments;
        v.cells = u.cells;
        out.push_back(std::move(v));
    }
}

int hd_texture_pack_match(const HdTexturePack *pack, const HdTextureDrawQuery *query, HdTextureMatch *out)
{
    if (out)
        *out = HdTextureMatch{};
    if (!pack || !query || query->mode > 2 || !query->vram || query->vram_words < kHdVramWords)
        return -1;
    const HdTextureDrawQuery &q = *query;
    const int32_t s = q.mode == 0 ? 2 : q.mode == 1 ? 1 : 0;
    struct Range {
        int32_t lo, hi;
    };
    std::vector<Range> us, vs;
    if (q.u_max < q.u_min)
        us = {{q.u_min, 255}, {0, q.u_max}};
    else
        us = {{q.u_min, q.u_max}};
    if (q.v_max < q.v_min)
        vs = {{q.v_min, 255}, {0, q.v_max}};
    else
        vs = {{q.v_min, q.v_max}};
    std::vector<Rect> pieces;
    for (const Range &v : vs)
        for (const Range &u : us) {
            const std::vector<Rect> part = physical_rects(q.page_x + (u.lo >> s), q.page_y + v.lo,
                                                          (u.hi >> s) - (u.lo >> s) + 1, v.hi - v.lo + 1);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
    if (pieces.empty())
        return -1;
    const uint32_t clut = q.mode == 2 ? 0 : hd_texture_hash_clut(q.vram, q.vram_words, q.clut_x, q.clut_y, q.mode);

    const Upload *hit = nullptr;
    const EntryRecord *hit_entry = nullptr;
    for (uint64_t id : upload_index_collect(*pack, pieces)) {
        auto found = pack->upload_map.find(id);
        if (found == pack->upload_map.end())
            continue;
        const Upload &u = pack->uploads[found->second];
        auto entry = pack->entries.find(uint64_t(u.crc) << 32 | clut);
        if (entry == pack->entries.end())
            continue;
        bool covered = !u.fragments.empty();
        for (size_t i = 0; covered && i < pieces.size(); ++i) {
            std::vector<HdTextureFragment> rest{{pieces[i].x, pieces[i].y, pieces[i].w, pieces[i].h, 0, 0}};
            for (const HdTextureFragment &f : u.fragments) {
                std::vector<HdTextureFragment> next;
                for (const HdTextureFragment &r : rest)
                    subtract_fragment(r, Rect{f.x, f.y, f.w, f.h}, next);
                rest.swap(next);
                if (rest.empty())
                    break;
            }
            covered = rest.empty();
        }
        if (!covered)
            continue;
        if (entry->second.ambiguous || hit)
            return 2;
        hit = &u;
        hit_entry = &entry->second;
    }
    if (!hit)
        return 0;
    if (out) {
        out->texture_hash = hit_entry->texture_hash;
        out->clut_hash = hit_entry->clut_hash;
        out->path = hit_entry->path.c_str();
        out->name = hit_entry->name.c_str();
        out->upload_id = hit->id;
        out->upload_width = hit->width;
        out->upload_height = hit->height;
        const int32_t X = ((q.u_min >> s) + q.page_x) & 0x3FF, Y = (q.v_min + q.page_y) & 0x1FF;
        for (const HdTextureFragment &f : hit->fragments) {
            if (X >= f.x && X < f.x + f.w && Y >= f.y && Y < f.y + f.h) {
                out->offset_x = uint16_t(X - f.x + f.src_x);
                out->offset_y = uint16_t(Y - f.y + f.src_y);
                break;
            }
        }
    }
    return 1;
}

int hd_texture_pack_match_draw(const HdTexturePack *pack, uint32_t texpage, int32_t clut_x, int32_t clut_y,
                               int32_t u_min, int32_t u_max, int32_t v_min, int32_t v_max, const uint16_t *vram,
                               uint64_t vram_words, HdTextureMatch *out)
{
    if (out)
        *out = HdTextureMatch{};
    if (((texpage >> 7) & 3) == 3)
        return -1;
    HdTextureDrawQuery q;
    q.page_x = uint16_t((texpage & 0xF) * 64);
    q.page_y = (texpage & 0x10) ? 256 : 0;
    q.mode = uint8_t((texpage >> 7) & 3);
    q.u_min = uint8_t(u_min);
    q.u_max = uint8_t(u_max);
    q.v_min = uint8_t(v_min);
    q.v_max = uint8_t(v_max);
    q.clut_x = uint16_t(clut_x);
    q.clut_y = uint16_t(clut_y);
    q.vram = vram;
    q.vram_words = vram_words;
    return hd_texture_pack_match(pack, &q, out);
}
