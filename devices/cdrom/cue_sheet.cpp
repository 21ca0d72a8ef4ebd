// cue_sheet: reads cue sheets into FILE and TRACK records and decides which image a chosen
// disc path mounts (the full sheet when it can, the owning sheet of a BIN, or a bare data
// image when a sheet cannot be mounted), wording each decision for the launcher.
#include "devices/cdrom/cue_sheet.h"

#include <charconv>
#include <cstdio>

#include "devices/cdrom/disc_host_paths.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

namespace {

// Sheets are a few kilobytes; anything this large is not a cue sheet and is not read whole.
constexpr uintmax_t kMaxCueBytes = 1u << 20;
// A disc has at most 99 tracks; more entries than that means a crafted sheet.
constexpr size_t kMaxCueEntries = 99;

// Runs of blanks count as one separator, so no word is ever empty and a blank line gives an empty
// vector, which the sheet parser uses to skip it. Only spaces and tabs separate; a carriage return
// would stay glued to the last word.
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            ++i;
        // Trailing blanks leave i and b both at the end of the string, and this test keeps them
        // from adding an empty word.
        if (i > b)
            words.push_back(s.substr(b, i - b));
    }
    return words;
}

// Succeeds only when the whole string is one number that fits an int: "12x" fails because parsing
// stops before the end. v can be written even on failure, so callers must test the result first.
bool parse_int(const std::string &s, int &v)
{
    const char *b = s.data();
    const char *e = b + s.size();
    // std::from_chars accepts a minus sign but not a plus, so a leading plus is stepped over by
    // hand.
    if (b != e && *b == '+')
        ++b;
    auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e && b != e;
}

// The parser treats the two failures differently: not_a_time skips the line quietly, while
// bad_range records an error that makes the sheet unusable.
enum class TimeParse { not_a_time, bad_range, ok };

// mm:ss:ff in frames (75 a second). Parsed values outside a disc's clock are reported so the
// sheet can refuse them instead of laying out sectors at negative or absurd positions.
TimeParse parse_time(const std::string &s, int32_t &frames)
{
    size_t c1 = s.find(':');
    // With no first colon c2 is npos as well, so the single test below covers both and c1 + 1
    // never wraps.
    size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return TimeParse::not_a_time;
    int mm, ss, ff;
    // The last field runs to the end of the string, so a fourth field as in "00:02:00:00" is
    // rejected by parse_int, which sees "00:00".
    if (!parse_int(s.substr(0, c1), mm) || !parse_int(s.substr(c1 + 1, c2 - c1 - 1), ss) ||
        !parse_int(s.substr(c2 + 1), ff))
        return TimeParse::not_a_time;
    if (mm < 0 || mm > 99 || ss < 0 || ss >= 60 || ff < 0 || ff >= 75)
        return TimeParse::bad_range;
    // 4500 is 60 seconds of 75 frames. 01:02:03 gives 4500 + 150 + 3 = 4653, and the largest
    // accepted time, 99:59:74, gives 449999, well inside int32_t.
    frames = mm * 4500 + ss * 75 + ff;
    return TimeParse::ok;
}

// Keeps only the first error, so the message points at the earliest bad line. Parsing goes on
// afterwards, but a non-empty error already makes CueSheet::usable() false.
void note_error(CueSheet &sheet, size_t line, const std::string &what)
{
    if (sheet.error.empty())
        sheet.error = "line " + std::to_string(line) + ": " + what;
}

// An oversized file is not a failure here: the result is true with too_big set and text holding
// just the part read so far, so the caller has to check too_big before using text. The bytes are
// appended, so text should arrive empty.
bool read_small_file(const fs::path &p, std::string &text, bool &too_big)
{
    too_big = false;
    if (!disc_host::is_regular(p))
        return false; // a folder, or a FIFO that would wait for a writer
    std::FILE *f = std::fopen(p.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before appending, so text never exceeds the limit; a file of exactly 1 MiB still
        // passes.
        if (text.size() + got > kMaxCueBytes) {
            too_big = true;
            break;
        }
        text.append(buf, got);
    }
    // The stream's error flag has to be read before fclose, after which f is no longer valid.
    const bool failed = std::ferror(f) != 0 && !too_big;
    std::fclose(f);
    return !failed;
}

std::string file_name_of(const fs::path &p)
{
    return p.filename().string();
}

// The order matters: find_substitute tries these in turn beside the sheet, so game.bin wins over
// game.iso. The same list decides which chosen files get a search for an owning sheet.
const char *const kDataImageExts[] = {".bin", ".img", ".iso", ".car"};

// A sheet counts as the owner only when it is usable as a whole. One that names the chosen file
// but lacks another of its FILEs is passed over, and the bare image is mounted instead.
bool find_owning_cue(const fs::path &chosen, const fs::path &sheet_path)
{
    CueSheet sheet = parse_cue_sheet(sheet_path);
    if (!sheet.usable())
        return false;
    for (const CueFileRef &f : sheet.files)
        if (disc_host::same_file_path(f.path, chosen))
            return true;
    return false;
}

// Goes from the best evidence to the weakest: the file of the first data track, any existing
// BINARY file, an image named like the sheet, then a folder scan. An empty path means nothing was
// found.
fs::path find_substitute(const fs::path &sheet_path, const CueSheet &sheet)
{
    // data_file_index() also returns 0 for a sheet without files, hence the bounds check before
    // indexing.
    uint64_t di = sheet.data_file_index();
    if (di < sheet.files.size() && sheet.files[di].binary && sheet.files[di].exists)
        return sheet.files[di].path;
    for (const CueFileRef &f : sheet.files)
        if (f.binary && f.exists)
            return f.path;
    for (const char *ext : kDataImageExts) {
        fs::path c = sheet_path;
        c.replace_extension(ext);
        if (disc_host::path_exists(c) && !disc_host::is_dir(c))
            return c;
    }
    // A bare file name has an empty parent path, which cannot be listed; "." stands for the same
    // folder.
    fs::path folder = sheet_path.parent_path();
    if (folder.empty())
        folder = ".";
    if (!disc_host::is_dir(folder))
        return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path &e = it->path();
        // The stem must match exactly, but the extension is compared without case. This finds
        // "Game.BIN" for "Game.cue", which the lower-case names tried above miss on a
        // case-sensitive file system.
        if (e.stem() != sheet_path.stem())
            continue;
        for (const char *ext : kDataImageExts)
            if (path_has_extension_ci(e, ext))
                return e;
    }
    return {};
}

// Meant for the case where find_substitute came back empty. The order of the tests matters: an
// unreadable sheet also has no files, so it must be reported first or it would be described as
// naming no FILE.
std::string failure_note(const std::string &sheet_name, const CueSheet &sheet)
{
    const std::string q = "\"" + sheet_name + "\"";
    if (!sheet.ok)
        return "The cue sheet " + q + " could not be read.";
    if (sheet.has_non_binary_file())
        return "The cue sheet " + q +
               " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot be mounted.";
    if (sheet.files.empty())
        return "The cue sheet " + q + " names no FILE.";
    std::string list;
    for (const CueFileRef &f : sheet.files) {
        if (f.exists)
            continue;
        if (!list.empty())
            list += ", ";
        list += "\"" + f.name + "\"";
    }
    // A sheet whose FILEs all exist and are BINARY always has a substitute, so one is missing here.
    return "The cue sheet " + q + " references files that are not next to it: " + list + ".";
}

} // namespace

// Every FILE must be BINARY and present, and no parse error may have been noted: a single
// out-of-range time rejects the sheet. Tracks are not looked at, so a usable sheet may have none.
bool CueSheet::usable() const
{
    if (!ok || files.empty() || !error.empty())
        return false;
    for (const CueFileRef &f : files)
        if (!f.binary || !f.exists)
            return false;
    return true;
}

bool CueSheet::has_non_binary_file() const
{
    for (const CueFileRef &f : files)
        if (!f.binary)
            return true;
    return false;
}

// The first non-audio track decides. The result is 0 when all tracks are audio and also when files
// is empty, so callers compare it with files.size() before indexing.
uint64_t CueSheet::data_file_index() const
{
    for (const CueTrackRef &t : tracks)
        if (!t.audio && t.file_index < files.size())
            return t.file_index;
    return 0;
}

// ext includes its dot, as path::extension() does.
bool path_has_extension_ci(const fs::path &p, const std::string &ext)
{
    std::string e = p.extension().string();
    return e.size() == ext.size() && disc_host::upper_ascii(e) == disc_host::upper_ascii(ext);
}

// Tries the name as written, then looks in the same folder for a name differing only in ASCII
// case, so "TRACK01.BIN" can find "Track01.bin". Only the last path component gets this treatment.
// When nothing matches, the unresolved candidate is returned, so the caller must still check that
// it exists.
fs::path resolve_cue_relative_file(const fs::path &folder, const std::string &name)
{
    std::string n = name;
    // Backslash separators, as Windows paths use them, become slashes so that "CD\GAME.BIN" splits
    // into folder and file.
    for (char &c : n)
        if (c == '\\')
            c = '/';
    fs::path candidate = disc_host::path_is_absolute(n) ? fs::path(n) : folder / n;
    if (disc_host::path_exists(candidate))
        return candidate;
    fs::path parent = candidate.parent_path();
    if (parent.empty())
        parent = ".";
    if (!disc_host::is_dir(parent))
        return candidate;
    const std::string want = disc_host::upper_ascii(candidate.filename().string());
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec)
        return candidate;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Built from the candidate's own parent rather than the iterator's path, so the "." put in
        // for an empty parent does not show up in the result.
        if (disc_host::upper_ascii(it->path().filename().string()) == want)
            return candidate.parent_path() / it->path().filename();
    }
    return candidate;
}

// Works line by line with the state of one open track. TRACK opens it, PREGAP and INDEX 00 add to
// it, and INDEX 01 stores it, so a track without INDEX 01 never reaches sheet.tracks. Lines that
// make no sense are skipped; out-of-range times and too many entries are noted as errors.
CueSheet parse_cue_sheet(const fs::path &sheet_path)
{
    CueSheet sheet;
    std::string text;
    bool too_big = false;
    if (!read_small_file(sheet_path, text, too_big))
        return sheet;
    // ok means only that the file could be read; problems with its content go into error.
    sheet.ok = true;
    if (too_big) {
        sheet.error = "the file is larger than a cue sheet can be (1 MiB)";
        return sheet;
    }
    const fs::path folder = sheet_path.parent_path();

    // current is the track waiting for its INDEX 01, last the track just stored, which POSTGAP may
    // still change; -1 means none. Setting one clears the other.
    int current = -1, last = -1;
    int32_t pregap = 0, index00 = 0;
    bool has00 = false, audio = false;
    uint32_t size = 0;

    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        // Without this, a sheet with CRLF line ends would give "BINARY\r" as the type word, and
        // the comparison with BINARY would fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string upper = disc_host::upper_ascii(line);
        std::vector<std::string> words = split_words(upper);
        if (words.empty())
            continue;
        const std::string &kw = words[0];

        if (kw == "FILE") {
            // A new FILE drops the open track: with current at -1, INDEX lines are ignored until
            // the next TRACK.
            pregap = 0;
            last = -1;
            has00 = false;
            index00 = 0;
            current = -1;
            // The offset comes from the upper-case copy but cuts the original line, which keeps
            // the case of the file name. This relies on upper_ascii leaving the length unchanged.
            size_t at = upper.find("FILE") + 4;
            std::string rest = line.substr(at);
            std::string name, type;
            size_t q1 = rest.find('"');
            // Quotes let a name contain blanks; an unquoted name ends at the first one.
            if (q1 != std::string::npos) {
                size_t q2 = rest.find('"', q1 + 1);
                if (q2 == std::string::npos || q2 == q1 + 1)
                    continue;
                name = rest.substr(q1 + 1, q2 - q1 - 1);
                std::vector<std::string> after = split_words(rest.substr(q2 + 1));
                if (!after.empty())
                    type = after[0];
            } else {
                std::vector<std::string> w = split_words(rest);
                if (w.empty())
                    continue;
                name = w[0];
                if (w.size() > 1)
                    type = w[1];
            }
            if (sheet.files.size() >= kMaxCueEntries) {
                note_error(sheet, line_no, "more than 99 FILE entries");
                continue;
            }
            CueFileRef f;
            f.name = name;
            f.path = resolve_cue_relative_file(folder, name);
            // A missing type word leaves type empty, so such a FILE counts as non-binary.
            f.binary = disc_host::upper_ascii(type) == "BINARY";
            f.exists = disc_host::path_exists(f.path) && !disc_host::is_dir(f.path);
            sheet.files.push_back(std::move(f));
            continue;
        }
        if (kw == "TRACK") {
            int number;
            if (words.size() < 3 || !parse_int(words[1], number))
                continue;
            const std::string &mode = words[2];
            // The number is not checked here; zero or a negative one is filtered out later, where
            // PREGAP and INDEX require current > 0.
            current = number;
            audio = mode.find("AUDIO") != std::string::npos;
            // Stays 0 when the mode gives no sector size or one outside the three accepted:
            // MODE2/2352 gives 2352, while a plain MODE1 gives 0.
            size = 0;
            if (audio) {
                size = 2352;
            } else if (size_t slash = mode.find('/'); slash != std::string::npos) {
                int s;
                if (parse_int(mode.substr(slash + 1), s) && (s == 2048 || s == 2336 || s == 2352))
                    size = static_cast<uint32_t>(s);
            }
            index00 = 0;
            has00 = false;
            pregap = 0;
            last = -1;
            continue;
        }
        if (kw == "PREGAP" || kw == "POSTGAP") {
            int32_t t;
            if (words.size() < 2)
                continue;
            TimeParse r = parse_time(words[1], t);
            if (r == TimeParse::bad_range) {
                note_error(sheet, line_no, kw + " time " + words[1] + " is out of range");
                continue;
            }
            if (r != TimeParse::ok)
                continue;
            if (kw == "PREGAP") {
                // PREGAP counts only between TRACK and INDEX 01. POSTGAP is the reverse: it needs
                // a stored track, so it goes straight into the last record.
                if (current > 0)
                    pregap = t;
            } else if (last >= 0 && !sheet.tracks.empty() && sheet.tracks.back().number == last) {
                sheet.tracks.back().postgap = t;
            }
            continue;
        }
        if (kw == "INDEX") {
            int index;
            int32_t t;
            if (words.size() < 3 || !parse_int(words[1], index))
                continue;
            TimeParse r = parse_time(words[2], t);
            if (r == TimeParse::bad_range) {
                note_error(sheet, line_no, "INDEX time " + words[2] + " is out of range");
                continue;
            }
            if (r != TimeParse::ok || current <= 0 || sheet.files.empty())
                continue;
            if (index == 0) {
                // Held until INDEX 01 stores the track; has00 tells an INDEX 00 at 00:00:00 from
                // none at all.
                index00 = t;
                has00 = true;
            } else if (index == 1) {
                if (sheet.tracks.size() >= kMaxCueEntries) {
                    note_error(sheet, line_no, "more than 99 tracks");
                    continue;
                }
                CueTrackRef tr;
                tr.number = current;
                tr.audio = audio;
                tr.file_index = sheet.files.size() - 1;
                tr.index01 = t;
                tr.index00 = index00;
                tr.has_index00 = has00;
                tr.pregap = pregap;
                tr.sector_size = size;
                sheet.tracks.push_back(tr);
                last = current;
                // Closes the track, so a repeated INDEX 01 cannot store it twice.
                current = -1;
            }
            continue;
        }
    }
    return sheet;
}

// A .cue is mounted itself or replaced by an image, a data image is replaced by a usable sheet
// that names it, and other paths come back unchanged. Both result paths start as the requested
// one, so each early return leaves them filled in.
DiscPathResolution resolve_disc_path(const fs::path &chosen)
{
    DiscPathResolution r;
    r.requested = disc_host::absolute_or_self(chosen);
    r.mount_path = r.requested;
    r.data_path = r.requested;
    if (r.requested.empty() || path_has_extension_ci(r.requested, ".chd"))
        return r;

    if (path_has_extension_ci(r.requested, ".cue")) {
        CueSheet sheet = parse_cue_sheet(r.requested);
        if (sheet.usable()) {
            r.via_cue = true;
            uint64_t di = sheet.data_file_index();
            r.data_path = di < sheet.files.size() ? sheet.files[di].path : r.requested;
            return r;
        }
        fs::path sub = find_substitute(r.requested, sheet);
        const std::string sheet_name = file_name_of(r.requested);
        if (sub.empty()) {
            // mount_path still names the sheet here, and via_cue and fallback stay false; the note
            // is what tells the caller that mounting will not work.
            r.note = failure_note(sheet_name, sheet);
            return r;
        }
        r.fallback = true;
        r.mount_path = r.data_path = disc_host::absolute_or_self(sub);
        r.note = "The cue sheet \"" + sheet_name + "\" does not resolve to a usable BINARY payload; falling back to \"" +
                 file_name_of(r.mount_path) + "\". CD audio tracks described by the cue will not be available.";
        return r;
    }

    bool data_image = false;
    for (const char *ext : kDataImageExts)
        data_image = data_image || path_has_extension_ci(r.requested, ext);
    if (!data_image)
        return r;

    fs::path owner;
    // The sheet with the image's own name is tried first, which for game.bin means game.cue and
    // usually saves parsing every sheet in the folder.
    fs::path first = r.requested;
    first.replace_extension(".cue");
    if (disc_host::path_exists(first) && find_owning_cue(r.requested, first))
        owner = first;
    fs::path folder = r.requested.parent_path();
    if (owner.empty() && disc_host::is_dir(folder)) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path &e = it->path();
            // The same-named sheet has already been tried above, so it is not parsed a second
            // time.
            if (!path_has_extension_ci(e, ".cue") || disc_host::same_file_path(e, first))
                continue;
            if (find_owning_cue(r.requested, e)) {
                owner = e;
                break;
            }
        }
    }
    if (owner.empty())
        return r;
    // find_owning_cue returns only a yes or no, so the owner is parsed again for its tracks and
    // data file.
    CueSheet sheet = parse_cue_sheet(owner);
    r.via_cue = true;
    r.owning_cue = true;
    r.mount_path = disc_host::absolute_or_self(owner);
    uint64_t di = sheet.data_file_index();
    r.data_path = di < sheet.files.size() ? sheet.files[di].path : r.requested;
    // With a single track the switch to the sheet is made without a note, since no further tracks
    // are gained.
    if (sheet.tracks.size() > 1)
        r.note = "Mounting \"" + file_name_of(r.mount_path) + "\" instead of \"" + file_name_of(r.requested) +
                 "\" so the disc's " + std::to_string(sheet.tracks.size()) +
                 " tracks (including CD audio) are available.";
    return r;
}

} // namespace VelmorathV4
