// duck_texture_pack: opening a pack: the folders, the bounded recursive scan of "replacements", the
// entry table with its name, upload and texture-page indexes, and config.yaml, read as a flat subset
// of YAML (one "key: value" a line, quoted or with an inline comment, and an "Aliases" block whose
// values may be block scalars of one line). Problems that do not stop the pack become notes.
#include "textures/duck_texture_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>

#include "platform/host_paths.h"
#include "textures/duck_texture_pack_internal.h"

namespace fs = std::filesystem;

namespace {

// Bounds the walk itself: folders and files with unrelated names count too, whereas kMaxFiles
// counts just the candidates kept for parsing.
constexpr uint64_t kMaxScanEntries = 1048576;
constexpr size_t kMaxFiles = 262144;
constexpr size_t kMaxEntries = 262144;
constexpr int kMaxNesting = 16;
constexpr uint64_t kMaxConfigBytes = 1048576;
constexpr size_t kMaxConfigLine = 4096;
// Compared with the text already stored, before a note is appended, so the last accepted note may
// carry the total past this number.
constexpr size_t kMaxNotesChars = 2047;

void write_err(char *err, size_t err_size, const std::string &text)
{
    // A null or zero-sized buffer is skipped; a longer text is cut to fit and still ends in a NUL.
    // Going through "%s" keeps percent signs in paths or system messages from being read as
    // formats.
    if (err && err_size)
        std::snprintf(err, err_size, "%s", text.c_str());
}

// Folds ASCII letters alone, so the result does not depend on the locale and bytes of UTF-8 names
// pass unchanged.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s)
{
    // The carriage return is in the set because lines are split at '\n' alone, which leaves a '\r'
    // at the end in files with CRLF endings.
    const char *ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A failure that ends the opening with its text.
struct OpenError {
    // Not derived from std::exception, so duck_texture_pack_create needs its own handler for this
    // type.
    std::string text;
};

// Registers one replacement under its canonical name. The first path given for a name stays in
// use; a later one just marks the entry as conflicting. The extension is not part of the name, so
// the same stem as .jpg and .png is a duplicate.
void add_entry(DuckTexturePack &p, const DuckTextureKey &key, const std::string &path)
{
    const std::string name = duck_texture_stem(key);
    auto found = p.names.find(name);
    if (found != p.names.end()) {
        DuckEntry &e = p.entries[found->second];
        // A name counts as one conflict however many duplicates it has: three files with the same
        // stem raise the counter by 1, not 2.
        if (!e.conflict) {
            e.conflict = 1;
            ++p.conflicts;
        }
        return;
    }
    if (p.entries.size() >= kMaxEntries)
        throw OpenError{"texture replacement entry limit (262144) exceeded"};
    // The maps store this position before the entry exists, so the push_back at the end must be
    // the next change to the table. An exception in between leaves the indexes ahead of it, which
    // is harmless here because a failed opening discards the whole pack.
    const uint32_t index = uint32_t(p.entries.size());
    p.names.emplace(name, index);
    if (key.kind == 1) {
        // Packs the four 16-bit values into one map key without overlap. Offset 16,32 with size
        // 64x48 gives 0x0010002000400030. The casts to 64 bits must come before the shifts, or the
        // high parts would be lost.
        const uint64_t region = uint64_t(key.offset_x) << 48 | uint64_t(key.offset_y) << 32 |
                                uint64_t(key.region_width) << 16 | key.region_height;
        DuckPageGroup &g = p.page_index[key.mode][region];
        // A valid key has a non-zero region width, so width 0 marks a group that the lookup has
        // just created. Later entries with the same region share the group and differ by texel
        // hash.
        if (g.width == 0) {
            g.offset_x = key.offset_x;
            g.offset_y = key.offset_y;
            g.width = key.region_width;
            g.height = key.region_height;
        }
        g.by_hash[key.hash].push_back(index);
    } else {
        // Several entries may share a texel hash and differ in palette, size or region, so the
        // index holds a list for each hash.
        p.upload_index[key.mode][key.hash].push_back(index);
    }
    p.entries.push_back(DuckEntry{key, path, 0});
}

bool counted_prefix(const std::string &name)
{
    // rfind with position 0 can match at the start alone, which makes it a prefix test that does
    // not search the rest of the name. Case matters.
    return name.rfind("texupload-", 0) == 0 || name.rfind("texpage-", 0) == 0 || name.rfind("vram-write-", 0) == 0;
}

// Where a file the pack names is read from: path itself, or a link's target when that lies inside
// the pack. False for a link leading outside it: a pack is content from elsewhere, and a link in it
// must not make the program read a file of the player's.
bool inside_pack(const DuckTexturePack &p, const fs::path &path, bool is_link, std::string &read_from)
{
    // A plain file needs no resolving: the scan starts in a folder already checked and does not
    // enter linked subfolders, so no link lies on the way to it.
    if (!is_link) {
        read_from = path.string();
        return true;
    }
    fs::path real;
    if (!host_resolves_inside(p.real_root, path, real))
        return false;
    read_from = real.string();
    return true;
}

// Collects candidate files first, then sorts and registers them. Passing a limit or failing to
// read the tree throws and ends the opening; a problem with a single file becomes a note and the
// scan goes on.
void scan_replacements(DuckTexturePack &p, const fs::path &dir)
{
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    // A missing folder is no error: the pack then simply has no scanned replacements, and
    // config.yaml is still read.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw OpenError{"cannot inspect replacement directory: " + ec.message()};
    if (!fs::is_directory(st))
        return;
    fs::path real_dir;
    // The iterator does not follow linked subfolders, but it does open its starting folder through
    // a link, so that one folder has to be checked here.
    if (!host_resolves_inside(p.real_root, dir, real_dir)) {
        duck_texture_pack_note(p, "replacement folder leads outside the pack");
        return;
    }
    // Each file's name (its key) and the path it is read from.
    std::vector<std::pair<fs::path, std::string>> files;
    uint64_t visited = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    if (ec)
        throw OpenError{"cannot scan replacement directory: " + ec.message()};
    for (; it != end; it.increment(ec)) {
        if (ec)
            throw OpenError{"cannot scan replacement directory: " + ec.message()};
        if (++visited > kMaxScanEntries)
            throw OpenError{"texture replacement directory scan limit exceeded"};
        const fs::path path = it->path();
        std::error_code sec;
        // Depth is 0 for items directly in the starting folder. A folder met at depth 16 is not
        // entered; for a linked folder there is nothing to switch off, since the iterator would
        // not enter it anyway.
        if (it.depth() >= kMaxNesting) {
            duck_texture_pack_note(p, "replacement nesting exceeds 16 levels");
            if (it->is_directory(sec) && !it->is_symlink(sec))
                it.disable_recursion_pending();
        }
        // This test follows links, so a link to a file passes and is checked further down, while
        // folders and dangling links drop out.
        if (!fs::is_regular_file(path, sec))
            continue;
        const std::string name = path.filename().string();
        // Unrelated files are passed over silently. Once a name has a known prefix, a wrong
        // extension or a malformed rest is reported as a note.
        if (!counted_prefix(name))
            continue;
        if (!duck_texture_image_extension(name)) {
            duck_texture_pack_note(p, "unsupported replacement image format");
            continue;
        }
        if (files.size() >= kMaxFiles)
            throw OpenError{"texture replacement file limit (262144) exceeded"};
        std::string read_from;
        if (!inside_pack(p, path, it->is_symlink(sec), read_from)) {
            duck_texture_pack_note(p, "replacement link leads outside the pack");
            continue;
        }
        // The two paths differ for a link: the key comes from the link's own name, while the image
        // is read from the resolved target, whose name does not matter.
        files.emplace_back(path, std::move(read_from));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Without this test a partial scan would pass for a full one.
    if (ec)
        throw OpenError{"cannot scan replacement directory: " + ec.message()};
    // Directory order is unspecified. Since the first path wins in add_entry, sorting makes the
    // winner among duplicates, and the entry numbers, the same for the same set of paths.
    std::sort(files.begin(), files.end());
    for (const auto &[f, read_from] : files) {
        DuckTextureKey key;
        if (duck_texture_parse_name(f.filename().string().c_str(), &key))
            add_entry(p, key, read_from);
        else
            duck_texture_pack_note(p, "invalid or unsupported replacement filename");
    }
}

// A key or value as written: inside one pair of quotes taken as it stands, else up to " #".
std::string unquote(const std::string &raw)
{
    // Examples: "a # b" in quotes gives a # b, while the same text without quotes gives a. A '#'
    // with no blank before it, as in a#b, stays in the value.
    std::string t = trim(raw);
    if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
        return t.substr(1, t.size() - 2);
    const size_t comment = t.find(" #", 1);
    if (comment != std::string::npos)
        t = trim(t.substr(0, comment));
    return t;
}

bool config_boolean(const std::string &value, uint8_t &out)
{
    // On an unknown word the output is left alone and false returned, so the caller can keep the
    // option's previous value.
    const std::string v = lower(value);
    if (v == "1" || v == "yes" || v == "on" || v == "true") {
        out = 1;
        return true;
    }
    if (v == "0" || v == "no" || v == "off" || v == "false") {
        out = 0;
        return true;
    }
    return false;
}

// Megabytes to bytes, capped at 64 MiB: 16 gives 16 MiB, 200 gives 64 MiB, and 0 gives a budget of
// 0. Comparing before multiplying keeps the product small.
uint64_t budget_mib(uint32_t value) { return value < 64 ? uint64_t(value) * kDuckMiB : 64 * kDuckMiB; }

// Applies one top-level option. Names match exactly, case included. A bad value leaves the field
// as it was and adds a note, and when an option is repeated the last valid value stands.
void config_option(DuckTexturePack &p, const std::string &key, const std::string &value)
{
    DuckTexturePackConfig &c = p.config;
    struct IntKey {
        const char *name;
        uint16_t DuckTexturePackConfig::*field;
    };
    // Pairs an option name with the member it sets, so a new 16-bit option needs just a field and
    // a row here; the loop below does the parsing and the note.
    static const IntKey ints[] = {
        {"MaxVRAMWriteSplits", &DuckTexturePackConfig::max_vram_write_splits},
        {"MaxVRAMWriteCoalesceWidth", &DuckTexturePackConfig::max_vram_write_coalesce_width},
        {"MaxVRAMWriteCoalesceHeight", &DuckTexturePackConfig::max_vram_write_coalesce_height},
        {"DumpTextureWidthThreshold", &DuckTexturePackConfig::dump_texture_width_threshold},
        {"DumpTextureHeightThreshold", &DuckTexturePackConfig::dump_texture_height_threshold},
        {"DumpVRAMWriteWidthThreshold", &DuckTexturePackConfig::dump_vram_write_width_threshold},
        {"DumpVRAMWriteHeightThreshold", &DuckTexturePackConfig::dump_vram_write_height_threshold},
    };
    struct BoolKey {
        const char *name;
        uint8_t DuckTexturePackConfig::*field;
    };
    static const BoolKey bools[] = {
        {"DumpTexturePages", &DuckTexturePackConfig::dump_texture_pages},
        {"DumpFullTexturePages", &DuckTexturePackConfig::dump_full_texture_pages},
        {"DumpTextureForceAlphaChannel", &DuckTexturePackConfig::dump_texture_force_alpha_channel},
        {"DumpVRAMWriteForceAlphaChannel", &DuckTexturePackConfig::dump_vram_write_force_alpha_channel},
        {"DumpC16Textures", &DuckTexturePackConfig::dump_c16_textures},
        {"ReducePaletteRange", &DuckTexturePackConfig::reduce_palette_range},
        {"ConvertCopiesToWrites", &DuckTexturePackConfig::convert_copies_to_writes},
        {"ReplacementScaleLinearFilter", &DuckTexturePackConfig::replacement_scale_linear_filter},
    };
    for (const IntKey &k : ints) {
        if (key != k.name)
            continue;
        uint16_t v = 0;
        if (duck_texture_number_u16(value, v))
            c.*k.field = v;
        else
            duck_texture_pack_note(p, "invalid config.yaml integer: " + key);
        return;
    }
    for (const BoolKey &k : bools) {
        if (key != k.name)
            continue;
        uint8_t v = 0;
        if (config_boolean(value, v))
            c.*k.field = v;
        else
            duck_texture_pack_note(p, "invalid config.yaml boolean: " + key);
        return;
    }
    if (key == "MaxHashCacheEntries" || key == "MaxHashCacheVRAMUsageMB" || key == "MaxReplacementCacheVRAMUsage") {
        uint32_t v = 0;
        if (!duck_texture_number_u32(value, v)) {
            duck_texture_pack_note(p, "invalid config.yaml cache limit: " + key);
            return;
        }
        // Large values are clamped without a note: 10000 entries become 4096.
        if (key == "MaxHashCacheEntries")
            p.hash_cache_entries = std::min<uint64_t>(v, 4096);
        else if (key == "MaxHashCacheVRAMUsageMB")
            p.snapshot_budget = budget_mib(v);
        else
            p.decode_budget = budget_mib(v);
        return;
    }
    duck_texture_pack_note(p, "unsupported config.yaml option: " + key);
}

// An alias path stays inside the replacement tree: relative, no "..", an image extension.
bool alias_path_ok(const std::string &value)
{
    if (value.empty())
        return false;
    const fs::path p(value);
    // All three tests are needed on Windows, where "C:x" has a root name and "\x" a root directory
    // though neither is absolute. Joining such a path to the replacement folder could replace that
    // folder instead of extending it.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    for (const fs::path &part : p)
        if (part == "..")
            return false;
    return duck_texture_image_extension(value);
}

// Adds an entry whose key is the alias name and whose image is another file of the pack. For a
// block scalar the path stands on the following line; next is the caller's line index, moved on so
// that this line is not read again as an option.
void alias(DuckTexturePack &p, const std::string &key_text, std::string value, const std::vector<std::string> &lines,
           size_t &next)
{
    DuckTextureKey key;
    if (!duck_texture_parse_name(key_text.c_str(), &key)) {
        duck_texture_pack_note(p, "invalid alias key");
        return;
    }
    // With "name: |" the value is just the marker, and the path is taken from the next line, which
    // must be indented by at least four blanks or tabs.
    if (value == "|" || value == "|-" || value == ">" || value == ">-") {
        if (next >= lines.size()) {
            duck_texture_pack_note(p, "unsupported alias block");
            return;
        }
        const std::string &line = lines[next++];
        // A line of blanks gives an empty value, which the path check refuses.
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && first < 4) {
            duck_texture_pack_note(p, "unsupported alias block");
            return;
        }
        value = trim(line);
    }
    if (!alias_path_ok(value)) {
        duck_texture_pack_note(p, "unsupported alias path");
        return;
    }
    const fs::path target = fs::path(p.replacement_dir) / value;
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) {
        duck_texture_pack_note(p, "alias target missing");
        return;
    }
    // Any folder on the way may be a link too, so the whole path is resolved.
    fs::path real;
    if (!host_resolves_inside(p.real_root, target, real)) {
        duck_texture_pack_note(p, "alias target leads outside the pack");
        return;
    }
    // A scanned file or an earlier alias of the same name wins. Returning here, rather than
    // letting add_entry find the duplicate, keeps the existing entry from being marked as a
    // conflict.
    if (p.names.count(duck_texture_stem(key)))
        return;
    add_entry(p, key, real.string());
}

// Reads the optional configuration; a missing file leaves the defaults in place. Bad lines become
// notes and the rest is still applied, so a faulty line does not stop the pack from opening.
void read_config(DuckTexturePack &p, const fs::path &file)
{
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::exists(st))
        return;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxConfigBytes) {
        duck_texture_pack_note(p, "config.yaml exceeds 1 MiB");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    // Never more than the cap, even when the file grows while it is read.
    std::string text(kMaxConfigBytes + 1, '\0');
    // A file shorter than the buffer sets the stream's fail state, which is expected; gcount tells
    // how much arrived. The one extra byte in the buffer is what reveals a file larger than the
    // cap.
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
        duck_texture_pack_note(p, "config.yaml exceeds 1 MiB");
        return;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    bool aliases = false;
    for (size_t i = 0; i < lines.size();) {
        // The index moves on before the line is handled, so it already points at the following
        // line when alias receives it by reference.
        const std::string &raw = lines[i++];
        const std::string t = trim(raw);
        // Blank and comment lines leave the loop before the block state is touched, so they may
        // stand inside an Aliases block without ending it.
        if (t.empty() || t[0] == '#')
            continue;
        if (raw.size() > kMaxConfigLine) {
            duck_texture_pack_note(p, "oversized config.yaml line");
            continue;
        }
        // The first colon splits the line, so a value may contain further colons.
        const size_t colon = t.find(':');
        if (colon == std::string::npos) {
            duck_texture_pack_note(p, "unsupported config.yaml syntax");
            continue;
        }
        const std::string key = unquote(t.substr(0, colon));
        const std::string value = unquote(t.substr(colon + 1));
        // Indentation is read from the raw line, since trimming removed it. The line is not empty
        // here because its trimmed text is not.
        const bool indented = raw[0] == ' ' || raw[0] == '\t';
        if (indented) {
            if (aliases) {
                alias(p, key, value, lines, i);
                continue;
            }
            duck_texture_pack_note(p, "unsupported nested config.yaml option: " + key);
            continue;
        }
        if (key == "Aliases") {
            aliases = true;
            continue;
        }
        // An unindented key other than "Aliases" closes the block; indented lines after it are
        // reported as unsupported nesting.
        aliases = false;
        config_option(p, key, value);
    }
}

fs::path normal_dir(const std::string &text)
{
    fs::path p = fs::absolute(fs::path(text)).lexically_normal();
    // A trailing separator survives normalising and leaves an empty file name. Dropping it turns
    // /packs/foo/ into /packs/foo, so that open_pack can compare the last folder's name; a bare
    // root stays as it is.
    if (!p.has_filename() && p != p.root_path())
        p = p.parent_path();
    return p;
}

// Fills the folders, then the entries, then the options. Failures that end the opening are thrown,
// and duck_texture_pack_create turns them into text.
void open_pack(DuckTexturePack &p, const char *root_text)
{
    fs::path root;
    std::error_code ec;
    try {
        root = normal_dir(root_text);
    } catch (const std::exception &) {
        throw OpenError{"texture pack root is not a directory"};
    }
    if (!fs::is_directory(root, ec))
        throw OpenError{"texture pack root is not a directory"};
    fs::path pack_root = root, replacements = root / "replacements";
    // Either the pack folder or its replacements folder may be given. For /packs/foo/Replacements
    // the pack root becomes /packs/foo, so config.yaml and dumps are still looked for beside the
    // replacements.
    if (lower(root.filename().string()) == "replacements") {
        replacements = root;
        pack_root = root.parent_path();
    }
    p.root = pack_root.string();
    // Must be set before the scan and the configuration, which both test resolved paths against
    // it.
    p.real_root = fs::canonical(pack_root, ec).string();
    if (ec)
        throw OpenError{"texture pack root cannot be resolved: " + ec.message()};
    p.replacement_dir = replacements.string();
    p.dump_dir = (pack_root / "dumps").string();
    // Files are registered before aliases are read; this order is what lets a real file take
    // precedence over an alias of the same name.
    scan_replacements(p, replacements);
    read_config(p, pack_root / "config.yaml");
}

} // namespace

void duck_texture_pack_note(DuckTexturePack &pack, const std::string &text)
{
    // Counts notes whose text is dropped as well, so a count larger than the notes shown tells
    // that some were cut off.
    ++pack.notes_recorded;
    if (pack.notes.size() > kMaxNotesChars)
        return;
    if (!pack.notes.empty())
        pack.notes += "; ";
    pack.notes += text;
}

int duck_texture_pack_create(const char *root, DuckTexturePack **out, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = '\0';
    // Cleared before the arguments are checked, so the caller holds null after any failure and a
    // pack just on success.
    if (out)
        *out = nullptr;
    if (!out || !root || !*root) {
        write_err(err, err_size, "texture pack root is unset");
        return 0;
    }
    DuckTexturePack *pack = nullptr;
    try {
        pack = new DuckTexturePack;
        open_pack(*pack, root);
        *out = pack;
        return 1;
    } catch (const OpenError &e) {
        write_err(err, err_size, e.text);
    } catch (const std::exception &e) {
        write_err(err, err_size, e.what());
    } catch (...) {
        write_err(err, err_size, "texture pack allocation failed");
    }
    // Reached after a failure alone. The pointer is declared outside the try block so it can be
    // freed here, and it is still null if the allocation itself threw.
    delete pack;
    return 0;
}

void duck_texture_pack_destroy(DuckTexturePack *pack)
{
    if (!pack)
        return;
    // Queued dumps are flushed before the worker is stopped, and the pack is deleted last because
    // both calls still use it.
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    duck_texture_pack_stop_worker(*pack);
    delete pack;
}

void duck_texture_pack_get_info(DuckTexturePack *pack, DuckTexturePackInfo *info)
{
    if (!info)
        return;
    *info = DuckTexturePackInfo{};
    if (!pack)
        return;
    // The combined text is rebuilt in the pack on each call, so info->notes is good until the next
    // call or the pack's destruction. Writing this buffer is why the pack is not const, and why
    // two threads must not call this at once.
    pack->notes_view = pack->notes;
    if (!pack->dump_error.empty())
        pack->notes_view += "; " + pack->dump_error;
    info->root = pack->root.c_str();
    info->entries = pack->entries.size();
    info->notes_recorded = pack->notes_recorded;
    info->conflicts = pack->conflicts;
    info->dumps_queued = pack->dumps_queued;
    for (const auto &s : pack->sources) {
        if (!s->pending)
            continue;
        // Two pending sources with 3 and 1 observations give 2 sources and 4 palette records.
        ++info->pending_sources;
        info->pending_palette_records += s->observations.size();
    }
    info->snapshot_bytes = pack->snapshot_bytes;
    {
        // These fields are shared with other threads and read under the lock, which makes the
        // three image figures a consistent set.
        std::lock_guard<std::mutex> hold(pack->lock);
        if (!pack->writer_error.empty())
            pack->notes_view += "; " + pack->writer_error;
        info->decoded_images = pack->decoded_images;
        info->decode_evictions = pack->decode_evictions;
        info->decoded_bytes = pack->decoded_bytes;
    }
    // Taken after the last append, since appending may move the string's storage.
    info->notes = pack->notes_view.c_str();
}

void duck_texture_pack_get_config(const DuckTexturePack *pack, DuckTexturePackConfig *config)
{
    if (!config)
        return;
    if (!pack) {
        // Without a pack the result is zero in all its bytes, not the type's default values; the
        // cast to void marks the raw write as intended.
        std::memset(static_cast<void *>(config), 0, sizeof *config);
        return;
    }
    *config = pack->config;
}

int duck_texture_pack_linear_filter(const DuckTexturePack *pack)
{
    return pack && pack->config.replacement_scale_linear_filter ? 1 : 0;
}

uint64_t duck_texture_pack_revision(const DuckTexturePack *pack) { return pack ? pack->revision : 0; }

void duck_texture_pack_cache_limits(const DuckTexturePack *pack, uint64_t *hash_cache_entries,
                                    uint64_t *snapshot_budget, uint64_t *decode_budget)
{
    if (hash_cache_entries)
        *hash_cache_entries = pack ? pack->hash_cache_entries : 0;
    if (snapshot_budget)
        *snapshot_budget = pack ? pack->snapshot_budget : 0;
    if (decode_budget) {
        *decode_budget = 0;
        if (pack) {
            // This budget is read under the pack's lock, unlike the two values above, and the lock
            // is not taken when the caller does not ask for it.
            std::lock_guard<std::mutex> hold(pack->lock);
            *decode_budget = pack->decode_budget;
        }
    }
}

int duck_texture_pack_entry(const DuckTexturePack *pack, uint64_t entry_id, DuckTextureKey *key, const char **path,
                            int *conflicting)
{
    // Ids are the entry index plus 1, so 0 can mean no entry: with three entries, 1 to 3 are valid
    // and 0 or 4 returns 0 with the outputs untouched.
    if (!pack || entry_id == 0 || entry_id > pack->entries.size())
        return 0;
    const DuckEntry &e = pack->entries[entry_id - 1];
    if (key)
        *key = e.key;
    // The pointer refers to the entry's own string, so the caller must not free it or keep it
    // after the pack is destroyed.
    if (path)
        *path = e.path.c_str();
    if (conflicting)
        *conflicting = e.conflict;
    return 1;
}
