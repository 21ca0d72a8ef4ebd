// text_xlate_table: the translation tables. Reads every *.toml file of the table folder in name
// order (so the file read last, whose entries win, is the same on every host), checks each whole
// before taking anything from it (a malformed file is reported with its name and line and skipped
// entirely), and rebuilds the table, the patch lists and the pending counters. Also the language
// choice and the start-up entry points.
#include "xlate/text_xlate_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <toml.hpp>

#include "runtime/config/config_file.h"

// Holds the shared translation state and fills it from the TOML tables. A load empties the lists,
// then sends each file through cfg_read_file, read_table_text and read_array into a TableFile of
// its own, which is merged only if the whole file proved valid. Start-up, a change of language and
// the "reload" request all end in xlate_load_tables_locked, which runs with mtx held. After
// merging, it sets the pending counts, arms or disarms patching and refreshes the early-out.
XlateState g_xlate;

namespace {

constexpr std::uintmax_t kMaxTableBytes = 64u << 20; // far beyond any real table; refuses runaway files
constexpr int kMaxNesting = 8;                       // arrays of tables need two levels

// One file's records, taken only when the whole file reads cleanly.
struct TableFile {
    // Kept in file order with duplicates; they collapse only when merged into the table, where the
    // later one wins.
    std::vector<std::pair<uint64_t, XlateEntry>> entries;
    std::vector<XlateGlyphLabel> glyph_labels;
    std::vector<XlateMsgInplace> msg_inplace;
    std::vector<XlateVramPatch> vram_patches;
    std::vector<XlateNulSep> msg_seps;
};

// A malformed element: where it is and why.
struct Bad {
    uint32_t line;
    // Starts with the array's name; read_table_text puts the file name and line in front.
    std::string why;
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A variable that is set but empty counts as unset, so PSX_LANG="" pins nothing.
const char *env_text(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

uint32_t line_of(const toml::value &v) { return uint32_t(v.location().line()); }

// The readers of one element: a missing key keeps its default; a key of the wrong type is malformed.
class Element {
public:
    Element(const toml::value &table, const char *array) : t_(table), array_(array) {}

    // as_table() throws on a value that is not a table; read_array checks is_table() before it
    // builds an Element.
    bool has(const std::string &key) const { return t_.as_table().count(key) != 0; }

    // A missing key returns true and leaves out untouched, so callers put their default in out
    // first and use has() where absence matters.
    bool text(const std::string &key, std::string &out, Bad &bad) const
    {
        if (!has(key))
            return true;
        const toml::value &v = t_.as_table().at(key);
        if (!v.is_string())
            return fail(v, key + " must be a string", bad);
        out = v.as_string().str;
        return true;
    }

    // The low 32 bits of an integer key.
    bool u32(const std::string &key, uint32_t &out, Bad &bad) const
    {
        if (!has(key))
            return true;
        const toml::value &v = t_.as_table().at(key);
        if (!v.is_integer())
            return fail(v, key + " must be an integer", bad);
        // Going through uint64_t keeps guest addresses with the top bit set, such as 0x80010000,
        // and wraps a negative: -1 becomes 0xFFFFFFFF.
        out = uint32_t(uint64_t(v.as_integer()));
        return true;
    }

    // Returns false like the overload below, so a reader can report and leave in one statement.
    // This one blames the element's own line, for keys that are absent or wrong together.
    bool fail(const std::string &why, Bad &bad) const { return fail(t_, why, bad); }

    bool fail(const toml::value &at, const std::string &why, Bad &bad) const
    {
        bad = Bad{line_of(at), std::string(array_) + ": " + why};
        return false;
    }

    // src_hex, required, as bytes.
    bool src_bytes(std::vector<uint8_t> &out, Bad &bad) const
    {
        std::string hex;
        if (!has("src_hex"))
            return fail("src_hex is missing", bad);
        if (!text("src_hex", hex, bad))
            return false;
        // An empty result stands for every kind of unusable text, including a single digit, so one
        // test covers them all.
        out = xlate_hex_to_bytes(hex);
        if (out.empty())
            return fail(t_.as_table().at("src_hex"), "src_hex is not hex text", bad);
        return true;
    }

    // The translated text: the language's key when present (even empty), else en.
    bool translation(const std::string &lang, std::string &out, Bad &bad) const
    {
        out.clear();
        // An empty text under the language's key is final and does not fall back to en; that lets
        // a table leave one string untranslated in one language.
        if (!lang.empty() && has(lang))
            return text(lang, out, bad);
        return text("en", out, bad);
    }

    const toml::value &value() const { return t_; }

private:
    // A reference, not a copy: the parsed document must outlive the Element. read_array builds one
    // per item and drops it after the reader returns.
    const toml::value &t_;
    const char *array_;
};

bool read_entry(const Element &e, const std::string &lang, TableFile &f, Bad &bad)
{
    std::vector<uint8_t> src;
    std::string text, term;
    uint32_t ram_addr = 0;
    // Every key is checked before the empty-text exit below, so a malformed entry fails the file
    // even when it has no text for this language.
    if (!e.src_bytes(src, bad) || !e.translation(lang, text, bad) || !e.text("term", term, bad) ||
        !e.u32("ram_addr", ram_addr, bad))
        return false;
    if (text.empty())
        return true; // no text for this language: nothing to load, nothing wrong
    int32_t mode = kXlateTermNul;
    // A missing term and a term text not listed here both end as NUL; only a term that is not a
    // string is malformed.
    if (!e.has("term"))
        mode = kXlateTermNul;
    else if (term == "none")
        mode = kXlateTermNone;
    else if (term == "ffff" || term == "FFFF")
        mode = kXlateTermFFFF;
    // An entry with ram_addr is stored twice: as an in-place message for that address and, below,
    // as a table entry found by its bytes.
    if (ram_addr != 0)
        f.msg_inplace.push_back(XlateMsgInplace{ram_addr, src, text, mode, 0});
    // The key covers exactly the bytes of src_hex, so a lookup has to hash the same span to find
    // the entry.
    f.entries.emplace_back(xlate_key(src.data(), src.size()), XlateEntry{text, mode});
    return true;
}

bool read_glyph_label(const Element &e, const std::string &lang, TableFile &f, Bad &bad)
{
    std::vector<uint8_t> src;
    std::string text;
    uint32_t addr = 0, width = 0;
    if (!e.u32("addr", addr, bad) || !e.src_bytes(src, bad) || !e.translation(lang, text, bad) ||
        !e.u32("width", width, bad))
        return false;
    if (addr == 0)
        return e.fail("addr is missing or 0", bad);
    // Without a width the label takes the size of its source: 6 bytes of src_hex give width 6. An
    // explicit width of 4 for those 6 bytes is rejected below, while 8 is accepted.
    if (!e.has("width"))
        width = uint32_t(src.size());
    if (width == 0 || src.size() > width)
        return e.fail("width " + std::to_string(width) + " cannot hold the " + std::to_string(src.size()) +
                          " bytes of src_hex",
                      bad);
    // Tested last, so a label without text for this language is still checked in full but not
    // kept.
    if (!text.empty())
        f.glyph_labels.push_back(XlateGlyphLabel{addr, width, src, text, 0});
    return true;
}

bool read_vram_patch(const Element &e, const std::string &lang, TableFile &f, Bad &bad)
{
    // The defaults make missing keys fail the rectangle test: 0xFFFFFFFF becomes -1 for x and y,
    // and a w or h of 0 is refused.
    uint32_t ux = 0xFFFFFFFFu, uy = 0xFFFFFFFFu, uw = 0, uh = 0;
    std::string src_hex, dst_hex;
    if (!e.u32("x", ux, bad) || !e.u32("y", uy, bad) || !e.u32("w", uw, bad) || !e.u32("h", uh, bad))
        return false;
    if (!e.has("src_hex"))
        return e.fail("src_hex is missing", bad);
    const std::string lang_key = lang + "_hex";
    // The language's own pixels win over en_hex. The conditional yields a temporary string, which
    // the const reference keeps alive to the end of the function.
    const std::string &dst_key = !lang.empty() && e.has(lang_key) ? lang_key : std::string("en_hex");
    if (!e.text("src_hex", src_hex, bad) || !e.text(dst_key, dst_hex, bad))
        return false;
    const int32_t x = int32_t(ux), y = int32_t(uy), w = int32_t(uw), h = int32_t(uh);
    // The sums are made in 64 bits, since x + w could overflow int32_t before the comparison. With
    // x 1020, w 4 ends at 1024 and fits; w 8 ends at 1028 and fails.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > 1024 || int64_t(y) + h > 512)
        return e.fail("rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                          std::to_string(h) + " is not inside VRAM (1024x512)",
                      bad);
    const size_t pixels = size_t(w) * size_t(h);
    std::vector<uint16_t> src = xlate_hex_to_halfwords(src_hex);
    // patch_matches indexes src by w and h without a bounds check, so the count must be exact. A
    // pixel takes four hex digits: a 2x2 patch needs 16. Text that is not hex arrives here as 0
    // pixels.
    if (src.size() != pixels)
        return e.fail("src_hex holds " + std::to_string(src.size()) + " pixels, not " + std::to_string(pixels), bad);
    // Checked after src_hex, so a patch with no replacement still has its rectangle and source
    // pixels validated.
    if (!e.has(dst_key))
        return true; // no replacement for this language
    std::vector<uint16_t> dst = xlate_hex_to_halfwords(dst_hex);
    // The write loop indexes dst just as the match indexes src, so it needs the same size.
    if (dst.size() != pixels)
        return e.fail(dst_key + " holds " + std::to_string(dst.size()) + " pixels, not " + std::to_string(pixels),
                      bad);
    f.vram_patches.push_back(XlateVramPatch{x, y, w, h, std::move(src), std::move(dst), 0});
    return true;
}

bool read_msg_sep(const Element &e, const std::string &, TableFile &f, Bad &bad)
{
    uint32_t addr = 0;
    if (!e.u32("addr", addr, bad))
        return false;
    if (addr == 0)
        return e.fail("addr is missing or 0", bad);
    f.msg_seps.push_back(XlateNulSep{addr, 0});
    return true;
}

using ReadElement = bool (*)(const Element &, const std::string &, TableFile &, Bad &);

// Every element of doc[name], each a table.
bool read_array(const toml::value &doc, const char *name, ReadElement read, const std::string &lang, TableFile &f,
                Bad &bad)
{
    const auto &top = doc.as_table();
    const auto it = top.find(name);
    // An absent array is valid: a file may carry only the kinds of record it needs.
    if (it == top.end())
        return true;
    if (!it->second.is_array()) {
        bad = Bad{line_of(it->second), std::string(name) + " must be an array of tables ([[" + name + "]])"};
        return false;
    }
    for (const toml::value &item : it->second.as_array()) {
        if (!item.is_table()) {
            bad = Bad{line_of(item), std::string(name) + ": an element is not a table"};
            return false;
        }
        // Stops at the first malformed element. Records read before it stay in f, so the caller
        // must discard f on failure.
        if (!read(Element(item, name), lang, f, bad))
            return false;
    }
    return true;
}

// Parses and checks one table text. Glyph labels, VRAM patches and separators are checked whatever
// the language, so a file is valid or not on its own, and kept only when translation is on.
bool read_table_text(const std::string &text, const std::string &name, const std::string &lang, TableFile &f,
                     std::string &err)
{
    toml::value doc;
    try {
        doc = VelmorathV4::cfg_parse_toml_text(text, name, kMaxNesting);
    } catch (const toml::exception &e) {
        // toml11's text spans several lines (the excerpt of the file); its first line is the reason.
        std::string what = e.what();
        what = what.substr(0, what.find('\n'));
        // Drops toml11's 8-character "[error] " prefix, so that the message reads name, line,
        // reason.
        if (what.rfind("[error] ", 0) == 0)
            what.erase(0, 8);
        err = name + ":" + std::to_string(e.location().line()) + ": " + what;
        return false;
    } catch (const std::exception &e) {
        // The guards' texts name the file and the place already; anything else gets the name.
        err = e.what();
        // rfind with position 0 only tests whether err starts with name, which avoids naming the
        // file twice.
        if (err.rfind(name, 0) != 0)
            err = name + ": " + err;
        return false;
    }
    if (!doc.is_table()) {
        err = name + ": not a TOML document";
        return false;
    }
    Bad bad{0, {}};
    TableFile scratch;
    // With translation off, these three kinds are read into scratch and dropped on return. Entries
    // still go to f, because the captures are marked from the table in every language.
    TableFile &patches = xlate_language_is_off(lang) ? scratch : f;
    if (!read_array(doc, "entry", read_entry, lang, f, bad) ||
        !read_array(doc, "glyph_label", read_glyph_label, lang, patches, bad) ||
        !read_array(doc, "vram_patch", read_vram_patch, lang, patches, bad) ||
        !read_array(doc, "msg_sep", read_msg_sep, lang, patches, bad)) {
        err = name + ":" + std::to_string(bad.line) + ": " + bad.why;
        return false;
    }
    return true;
}

// The table files of the folder, sorted by name (bytes); regular files (links followed) named *.toml.
std::vector<std::filesystem::path> table_files(const std::filesystem::path &dir)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // Uses the error_code forms, so an unreadable folder or a failing step ends the walk with the
    // files found so far instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        // The extension match is case-sensitive: "a.TOML" is passed over.
        if (it->path().extension() == ".toml" && std::filesystem::is_regular_file(it->path(), fe))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const std::filesystem::path &a, const std::filesystem::path &b) {
                  // Byte order, not numeric order: "10.toml" sorts before "2.toml", so entries of
                  // "2.toml" win over equal ones in "10.toml".
                  return a.filename().string() < b.filename().string();
              });
    return files;
}

void set_language_text(const char *lang) { g_xlate.lang = lang ? lang : ""; }

} // namespace

bool xlate_language_is_off(const std::string &lang) { return lang.empty() || lang == "off" || lang == "jp"; }

uint64_t xlate_key(const uint8_t *bytes, size_t n)
{
    // Changing this basis or the multiplier changes every key, including those the captures are
    // stored and reported under. No bytes at all yield the basis itself.
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<uint8_t> xlate_hex_to_bytes(std::string_view text)
{
    if (text.size() < 2)
        return {};
    // One character that is not a hex digit, spaces included, voids the whole text, so the loop
    // below can use hex_digit without checking for -1.
    for (char c : text) {
        if (hex_digit(c) < 0)
            return {};
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) // a trailing odd digit is ignored
        out.push_back(uint8_t(hex_digit(text[i]) << 4 | hex_digit(text[i + 1])));
    return out;
}

std::vector<uint16_t> xlate_hex_to_halfwords(std::string_view text)
{
    const std::vector<uint8_t> b = xlate_hex_to_bytes(text);
    if (b.size() % 2 != 0)
        return {};
    std::vector<uint16_t> out(b.size() / 2);
    // The low byte comes first: "4081" gives the bytes 40 81 and the halfword 0x8140. An odd byte
    // count, as in "408182", was refused above.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return out;
}

void xlate_load_tables_locked()
{
    XlateState &s = g_xlate;
    // The new lists start with their patched flags and applied counts at 0, so progress made under
    // the previous tables is forgotten.
    s.table.clear();
    s.glyph_labels.clear();
    s.msg_inplace.clear();
    s.vram_patches.clear();
    s.msg_seps.clear();
    s.glyph_pending = s.msg_inplace_pending = s.msg_sep_pending = s.vram_patch_n = 0;
    // Cleared up front because the exit for a missing folder skips the marking at the end; no
    // capture may claim a translation from a table that is gone.
    for (auto &kv : s.inv)
        kv.second.xl = false;
    std::error_code ec;
    if (s.dir.empty() || !std::filesystem::is_directory(s.dir, ec)) {
        // With no folder there is nothing to apply, but capture may still be on, so the early-out
        // is recomputed rather than simply cleared.
        s.apply_armed.store(false, std::memory_order_relaxed);
        xlate_refresh_active();
        return;
    }
    const bool off = xlate_language_is_off(s.lang);
    size_t entries = 0, files = 0;
    for (const std::filesystem::path &path : table_files(s.dir)) {
        std::string text, err;
        // Fresh for each file, so what a rejected file had already filled in vanishes at the
        // continue.
        TableFile f;
        if (!VelmorathV4::cfg_read_file(path, kMaxTableBytes, text, err) ||
            !read_table_text(text, path.string(), s.lang, f, err)) {
            std::fprintf(stderr, "[xlate] %s; file skipped\n", err.c_str());
            continue;
        }
        // insert_or_assign lets a later file, or a later entry of the same file, replace an
        // earlier one with equal source bytes. The other lists are appended without such merging.
        for (auto &kv : f.entries)
            s.table.insert_or_assign(kv.first, std::move(kv.second));
        // Moving the values out leaves the vector's size as it was. Replaced duplicates count too,
        // so the logged total can exceed the table's size.
        entries += f.entries.size();
        for (auto &v : f.msg_inplace)
            s.msg_inplace.push_back(std::move(v));
        for (auto &v : f.glyph_labels)
            s.glyph_labels.push_back(std::move(v));
        for (auto &v : f.vram_patches)
            s.vram_patches.push_back(std::move(v));
        for (auto &v : f.msg_seps)
            s.msg_seps.push_back(v);
        files++;
    }
    s.glyph_pending = int32_t(s.glyph_labels.size());
    s.msg_inplace_pending = int32_t(s.msg_inplace.size());
    s.msg_sep_pending = int32_t(s.msg_seps.size());
    s.vram_patch_n = int32_t(s.vram_patches.size());
    const bool any = !s.table.empty() || !s.glyph_labels.empty() || !s.msg_inplace.empty() ||
                     !s.vram_patches.empty() || !s.msg_seps.empty();
    // Set before xlate_refresh_active, which derives the early-out from it. When off, the table
    // stays loaded but nothing is armed.
    s.apply_armed.store(!off && any, std::memory_order_relaxed);
    xlate_refresh_active();
    for (auto &kv : s.inv)
        kv.second.xl = s.table.count(kv.first) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 entries, s.glyph_labels.size(), s.vram_patches.size(), s.msg_inplace.size(), files, s.dir.c_str(),
                 s.lang.c_str(), s.apply_armed.load(std::memory_order_relaxed) ? "on" : "off");
}

bool text_xlate_check_table_text(std::string_view text, const std::string &name, std::string &err)
{
    std::string lang;
    {
        // The lock covers only the copy of the language; parsing runs without it, so a large text
        // does not hold up other users of the state.
        std::lock_guard<std::mutex> lock(g_xlate.mtx);
        lang = g_xlate.lang;
    }
    // Filled by the check and then discarded; g_xlate's tables are not touched.
    TableFile f;
    return read_table_text(std::string(text), name, lang, f, err);
}

void text_xlate_init(const char *base_folder, const char *default_language)
{
    XlateState &s = g_xlate;
    std::lock_guard<std::mutex> lock(s.mtx);
    if (const char *env = env_text("PSX_LANG"))
        set_language_text(env);
    else if (default_language && *default_language)
        set_language_text(default_language);
    // A null or empty folder keeps the previous one, and the load below then reads that again.
    if (base_folder && *base_folder)
        s.dir = (std::filesystem::path(base_folder) / "translations").string();
    if (const char *cap = std::getenv("PSX_XLATE_CAPTURE")) {
        // Only the first character counts, and anything but 1 or 0 leaves the switch as it is. Set
        // before the load, whose refresh then takes it into account.
        if (cap[0] == '1')
            s.capture_on.store(true, std::memory_order_relaxed);
        else if (cap[0] == '0')
            s.capture_on.store(false, std::memory_order_relaxed);
    }
    xlate_load_tables_locked();
}

void text_xlate_set_language(const char *language)
{
    const char *env = env_text("PSX_LANG");
    const std::string want = env ? env : (language ? language : "");
    XlateState &s = g_xlate;
    std::lock_guard<std::mutex> lock(s.mtx);
    // An unchanged language skips the reload, which would otherwise reset the patched flags and
    // pending counts.
    if (want == s.lang)
        return;
    s.lang = want;
    xlate_load_tables_locked();
}

// The pointer belongs to g_xlate.lang, so a caller that needs the text past the next language
// change must copy it.
const char *text_xlate_language() { return g_xlate.lang.c_str(); }

void text_xlate_reset()
{
    XlateState &s = g_xlate;
    std::lock_guard<std::mutex> lock(s.mtx);
    s.table.clear();
    s.glyph_labels.clear();
    s.msg_inplace.clear();
    s.vram_patches.clear();
    s.msg_seps.clear();
    // A reload keeps the captures; this is where they are dropped.
    s.inv.clear();
    s.lang = "en";
    s.dir.clear();
    s.capture_on.store(false);
    s.apply_armed.store(false);
    s.glyph_pending = s.msg_inplace_pending = s.msg_sep_pending = s.vram_patch_n = 0;
    s.calls.store(0);
    s.hits.store(0);
    std::fill(std::begin(s.scratch_ring), std::end(s.scratch_ring), 0u);
    s.scratch_pos.store(0);
    // -1 means not read yet, so the next use asks the environment again.
    s.allow_nul = s.le = -1;
    // Comes after both switches are cleared, since the early-out is computed from them.
    xlate_refresh_active();
}
