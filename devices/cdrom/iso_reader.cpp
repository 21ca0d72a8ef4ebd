// iso_reader: opens cue/BIN and single-file images, lays their files end to end as one run of
// LBAs (pregap and postgap silence included), and answers sector and subchannel-Q reads.
// CHD storage lives in iso_reader_chd.cpp, ISO9660 access in iso9660.cpp.
#include "devices/cdrom/iso_reader.h"

#include <algorithm>
#include <cstring>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/disc_host_paths.h"
#include "devices/cdrom/disc_subq.h"
#include "devices/cdrom/iso_reader_chd.h"

namespace fs = std::filesystem;

namespace PS1 {

namespace {

// The sync pattern that opens a raw data sector. It serves to recognise raw files and, in
// ReadSector, to tell whether the mode byte can be believed.
const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Leaves the stream at its end, so a caller must seek before reading.
bool file_size_of(std::FILE *f, uint64_t &size)
{
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    off_t end = ftello(f);
    if (end < 0)
        return false;
    size = static_cast<uint64_t>(end);
    return true;
}

// The sector size all cue tracks of one file agree on: 0 when none declares one, -1 when two differ.
int shared_sector_size(const VelmorathV4::CueSheet &sheet, uint64_t file_index)
{
    int hint = 0;
    // Tracks without a declared size have no say: 0 and 2352 give 2352, while 2048 and 2352 give
    // -1.
    for (const VelmorathV4::CueTrackRef &t : sheet.tracks) {
        if (t.file_index != file_index || t.sector_size == 0)
            continue;
        if (hint == 0)
            hint = static_cast<int>(t.sector_size);
        else if (hint != static_cast<int>(t.sector_size))
            return -1;
    }
    return hint;
}

} // namespace

bool stored_file_is_raw(std::FILE *f, uint64_t size, int hint, bool &raw)
{
    if (hint == -1 || hint == 2336)
        return false;
    // A declared size overrides the file's content; what remains here is either 2352 or treated as
    // 2048-byte storage.
    if (hint != 0) {
        raw = hint == 2352;
        return true;
    }
    uint8_t head[12];
    if (fseeko(f, 0, SEEK_SET) == 0 && std::fread(head, 1, sizeof head, f) == sizeof head) {
        raw = std::memcmp(head, kSync, sizeof head) == 0;
        return true;
    }
    // Reached only when the first 12 bytes cannot be read; the file then counts as raw if its size
    // is a multiple of 2352.
    raw = size % kRawSectorBytes == 0;
    return true;
}

ISOReader::ISOReader() = default;

ISOReader::~ISOReader()
{
    Close();
}

// Clearing the segments also closes their files through FileCloser. The read-ahead setting is left
// alone so that it carries over to the next image. Calling this on a closed reader is harmless,
// and Open does so every time.
void ISOReader::Close()
{
    chd.reset();
    segments.clear();
    tracks.clear();
    spans.clear();
    total_sectors = 0;
    root_lba = 0;
    root_size = 0;
    volume_id.clear();
    bin_path.clear();
    is_open = false;
}

bool ISOReader::Open(const std::string &path)
{
    std::string err;
    return Open(path, err);
}

bool ISOReader::Open(const std::string &path, std::string &err)
{
    Close();
    if (!disc_host::path_exists(path)) {
        err = path + ": no such file";
        return false;
    }
    if (disc_host::is_dir(path)) {
        err = path + ": is a folder, not a disc image";
        return false;
    }
    bool ok;
    if (VelmorathV4::path_has_extension_ci(path, ".chd"))
        ok = OpenChd(path, err);
    else if (VelmorathV4::path_has_extension_ci(path, ".cue"))
        ok = OpenCue(path, err);
    else
        ok = OpenSingle(path, err);
    // An opener can fail after it has already added segments, spans or tracks; Close drops that
    // partial state.
    if (!ok) {
        Close();
        return false;
    }
    // Must precede ParseVolumeDescriptor, because ReadSector refuses to work while is_open is
    // false.
    is_open = true;
    ParseVolumeDescriptor(); // audio-only discs have none; that is not an error
    return true;
}

namespace {

// Appends runs to the reader's span list, with pos as the next free LBA. Since each run starts
// where the last one ended, the spans stay sorted and gap-free, as the binary search in SpanForLBA
// requires.
struct Layout {
    std::vector<BinSpan> &spans;
    uint64_t pos = 0;

    // LBAs are 32-bit; a layout that would pass that is refused rather than wrapped.
    bool add(uint64_t count, int32_t segment, uint32_t file_sector)
    {
        // Empty runs succeed without adding a span, so callers can pass a pregap of 0 unchecked.
        if (count == 0)
            return true;
        if (pos + count > UINT32_MAX)
            return false;
        spans.push_back(BinSpan{static_cast<uint32_t>(pos), static_cast<uint32_t>(count), segment, file_sector});
        pos += count;
        return true;
    }
};

// Opens one data file and settles its sector size and count. The hint is the result of
// shared_sector_size, or 0 for an image without a cue sheet.
bool open_segment(const std::string &path, int hint, BinSegment &seg, std::string &err)
{
    // Only a plain file: opening a FIFO would wait for a writer, and a device is no image.
    std::FILE *f = disc_host::is_regular(path) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        err = path + (disc_host::path_exists(path) && !disc_host::is_regular(path)
                          ? ": not a regular file"
                          : ": cannot open the track file");
        return false;
    }
    // The segment owns the stream from here on, so the error returns below close it.
    seg.stream.reset(f);
    seg.path = path;
    uint64_t size = 0;
    if (!file_size_of(f, size)) {
        err = path + ": cannot determine the file size";
        return false;
    }
    if (size < 1) {
        err = path + ": the track file is empty";
        return false;
    }
    bool raw = false;
    if (!stored_file_is_raw(f, size, hint, raw)) {
        err = path + (hint == -1 ? ": its tracks declare different sector sizes"
                                 : ": 2336-byte sectors are not supported");
        return false;
    }
    seg.raw = raw;
    uint64_t count = size / (raw ? kRawSectorBytes : kUserSectorBytes);
    // A count beyond 32 bits is capped rather than wrapped to a small number.
    seg.sector_count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    return true;
}

} // namespace

bool ISOReader::OpenSingle(const std::string &path, std::string &err)
{
    BinSegment seg;
    if (!open_segment(path, 0, seg, err))
        return false;
    Layout lay{spans};
    // The result can be ignored: a single run from LBA 0 with a capped count cannot pass the
    // limit. A file shorter than one sector adds no span.
    lay.add(seg.sector_count, 0, 0);
    segments.push_back(std::move(seg));
    total_sectors = static_cast<uint32_t>(lay.pos);
    tracks.push_back(CDTrack{1, false, 0, 0});
    bin_path = path;
    return true;
}

bool ISOReader::OpenCue(const std::string &path, std::string &err)
{
    VelmorathV4::CueSheet sheet = VelmorathV4::parse_cue_sheet(path);
    if (!sheet.ok) {
        err = path + ": cannot read the cue sheet";
        return false;
    }
    if (!sheet.error.empty()) {
        err = path + ": " + sheet.error;
        return false;
    }
    if (sheet.files.empty()) {
        err = path + ": the cue sheet names no FILE";
        return false;
    }
    if (sheet.has_non_binary_file()) {
        err = path + ": the cue sheet references a non-BINARY track file";
        return false;
    }
    // Segments are pushed in FILE order, so a segment's index equals the file_index of its tracks;
    // the layout loop and the spans depend on that.
    for (size_t i = 0; i < sheet.files.size(); ++i) {
        BinSegment seg;
        if (!open_segment(sheet.files[i].path.string(), shared_sector_size(sheet, i), seg, err))
            return false;
        segments.push_back(std::move(seg));
    }

    Layout lay{spans};
    const char *overflow = ": the track layout runs past the last addressable sector";
    // Walks each file's tracks, with covered counting the file sectors already mapped. Take a
    // 1000-sector file whose track 2 has INDEX 00 at 400 and INDEX 01 at 550: sectors 0-399 are
    // mapped when track 2 is reached, its pregap_lba is 400 and its start_lba 550, and the final
    // step maps 400-999.
    for (size_t i = 0; i < segments.size(); ++i) {
        BinSegment &seg = segments[i];
        seg.first_lba = static_cast<uint32_t>(lay.pos);
        const uint32_t count = seg.sector_count;
        uint32_t covered = 0;
        for (size_t k = 0; k < sheet.tracks.size(); ++k) {
            const VelmorathV4::CueTrackRef &tr = sheet.tracks[k];
            if (tr.file_index != i)
                continue;
            const uint32_t begin = static_cast<uint32_t>(tr.has_index00 ? tr.index00 : tr.index01);
            // Held between covered and the file's end, so indexes that run backwards or past the
            // file cannot map a sector twice or one that does not exist.
            const uint32_t t = std::min(std::max(begin, covered), count);
            // Sectors before this track must be placed first, or the silence of its pregap would
            // land ahead of them.
            if (t > covered && !lay.add(t - covered, static_cast<int32_t>(i), covered)) {
                err = path + overflow;
                return false;
            }
            covered = t;
            CDTrack track;
            track.number = tr.number;
            track.audio = tr.audio;
            track.pregap_lba = static_cast<uint32_t>(lay.pos);
            // PREGAP silence is not in the file, so it advances the LBA but not covered. With
            // INDEX 01 at 400 and a pregap of 150, pregap_lba is 400, start_lba is 550, and file
            // sector 400 is read at LBA 550.
            if (!lay.add(static_cast<uint32_t>(tr.pregap), -1, 0)) {
                err = path + overflow;
                return false;
            }
            const uint32_t index01 = static_cast<uint32_t>(tr.index01);
            // lay.pos now stands for file sector t, so INDEX 01 lies index01 - t further on. The
            // sum is 64-bit so that the check below can see an overflow.
            const uint64_t start = lay.pos + (index01 >= t ? index01 - t : 0);
            if (start > UINT32_MAX) {
                err = path + overflow;
                return false;
            }
            track.start_lba = static_cast<uint32_t>(start);
            tracks.push_back(track);
            // Without a postgap the track's own sectors can wait: the next track or the end of the
            // file maps them.
            if (tr.postgap <= 0)
                continue;
            // Postgap silence follows the track's last sector, so its sectors have to be mapped
            // now, up to where the next track of the same file begins or to the file's end. If
            // track 1 covers 0-399 and has a postgap of 150, the silence takes LBAs 400-549 and
            // track 2 begins at 550.
            uint32_t next_begin = count;
            for (size_t n = k + 1; n < sheet.tracks.size(); ++n) {
                if (sheet.tracks[n].file_index != i)
                    continue;
                const VelmorathV4::CueTrackRef &nx = sheet.tracks[n];
                next_begin = static_cast<uint32_t>(nx.has_index00 ? nx.index00 : nx.index01);
                break;
            }
            const uint32_t stop = std::min(std::max(next_begin, t), count);
            if (t < stop && !lay.add(stop - t, static_cast<int32_t>(i), t)) {
                err = path + overflow;
                return false;
            }
            covered = stop;
            if (!lay.add(static_cast<uint32_t>(tr.postgap), -1, 0)) {
                err = path + overflow;
                return false;
            }
        }
        // Maps what is left after the last track, or the whole file when no track refers to it.
        if (count > covered && !lay.add(count - covered, static_cast<int32_t>(i), covered)) {
            err = path + overflow;
            return false;
        }
    }
    total_sectors = static_cast<uint32_t>(lay.pos);
    // A sheet without tracks is treated like a single-file image: one data track at LBA 0.
    if (tracks.empty())
        tracks.push_back(CDTrack{1, false, 0, 0});
    // Element 0 exists because a sheet without files was refused above.
    bin_path = segments[0].path;
    return true;
}

uint32_t ISOReader::GetSectorCount() const
{
    if (!is_open)
        return 0;
    if (chd)
        return chd_total_frames(*chd);
    return total_sectors;
}

// The pointer refers into the span list and is invalid once the image is closed or another is
// opened.
const BinSpan *ISOReader::SpanForLBA(uint32_t lba) const
{
    // Spans are sorted and gap-free, so the containing one is the last that starts at or before lba.
    auto it = std::upper_bound(spans.begin(), spans.end(), lba,
                               [](uint32_t v, const BinSpan &s) { return v < s.lba; });
    // No span starts at or before lba, which happens when the list is empty.
    if (it == spans.begin())
        return nullptr;
    --it;
    // Catches an address past the end of the last span; the subtraction cannot wrap because the
    // span starts at or before lba.
    if (lba - it->lba >= it->count)
        return nullptr;
    return &*it;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t *out)
{
    if (!out || !is_open)
        return false;
    if (chd) {
        uint8_t raw[kRawSectorBytes];
        int mode = 0;
        if (!ReadChdRaw(lba, raw, &mode))
            return false;
        // Where the user data begins within the frame depends on the track's mode.
        std::memcpy(out, raw + chd_user_data_offset(mode), kUserSectorBytes);
        return true;
    }
    const BinSpan *span = SpanForLBA(lba);
    if (!span)
        return false;
    // A gap has no file behind it, and its segment of -1 must not be used as an index.
    if (span->segment < 0) {
        std::memset(out, 0, kUserSectorBytes);
        return true;
    }
    BinSegment &seg = segments[static_cast<size_t>(span->segment)];
    std::FILE *f = seg.stream.get();
    // With a span at LBA 550 backed by file sector 400, LBA 560 is sector 410. The value is 64-bit
    // so that the byte offset below does not wrap in files over 4 GiB.
    const uint64_t sector = static_cast<uint64_t>(span->file_sector) + (lba - span->lba);
    // The stream stays open between reads, so end-of-file and error flags are cleared before and
    // after use to keep one failed read from marking the next.
    std::clearerr(f);
    if (!seg.raw) {
        bool ok = fseeko(f, static_cast<off_t>(sector * kUserSectorBytes), SEEK_SET) == 0 &&
                  std::fread(out, 1, kUserSectorBytes, f) == kUserSectorBytes;
        std::clearerr(f);
        return ok;
    }
    uint8_t raw[kRawSectorBytes];
    bool ok = fseeko(f, static_cast<off_t>(sector * kRawSectorBytes), SEEK_SET) == 0 &&
              std::fread(raw, 1, kRawSectorBytes, f) == kRawSectorBytes;
    std::clearerr(f);
    if (!ok)
        return false;
    // Mode 1 sectors carry user data right after the header; Mode 2 Form 1 (and headerless audio)
    // after the 8-byte subheader.
    const bool mode1 = std::memcmp(raw, kSync, sizeof kSync) == 0 && raw[15] == 1;
    std::memcpy(out, raw + (mode1 ? 16 : 24), kUserSectorBytes);
    return true;
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t *out)
{
    if (!out || !is_open)
        return false;
    if (chd) {
        // Cooked CHD tracks keep only user data, so a raw sector cannot be produced from them.
        int mode = 0;
        return ReadChdRaw(lba, out, &mode) && chd_mode_is_raw(mode);
    }
    const BinSpan *span = SpanForLBA(lba);
    if (!span)
        return false;
    if (span->segment < 0) {
        std::memset(out, 0, kRawSectorBytes);
        return true;
    }
    BinSegment &seg = segments[static_cast<size_t>(span->segment)];
    // 2048-byte storage lacks the header and error-correction bytes, so a raw sector cannot be
    // returned.
    if (!seg.raw)
        return false;
    std::FILE *f = seg.stream.get();
    const uint64_t sector = static_cast<uint64_t>(span->file_sector) + (lba - span->lba);
    std::clearerr(f);
    bool ok = fseeko(f, static_cast<off_t>(sector * kRawSectorBytes), SEEK_SET) == 0 &&
              std::fread(out, 1, kRawSectorBytes, f) == kRawSectorBytes;
    std::clearerr(f);
    return ok;
}

// The block is computed from the track table rather than read from the image, so any LBA gets an
// answer while a reader is open, even one past the end.
bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t *q, bool *valid)
{
    if (!q || !valid || !is_open)
        return false;
    int number = 1;
    uint32_t start = 0;
    if (!tracks.empty() && lba >= tracks[0].start_lba) {
        // Runs through the whole table and keeps the last match. The comparison uses INDEX 01, so
        // a sector in a track's pregap is reported as part of the track before it.
        for (const CDTrack &t : tracks) {
            if (t.start_lba <= lba) {
                number = t.number;
                start = t.start_lba;
            }
        }
    }
    const uint32_t rel = lba >= start ? lba - start : 0;
    // Absolute time runs 150 frames ahead of the LBA. With track 2 starting at 550, LBA 700 gives
    // relative 150, or 00:02:00, and absolute 850, or 00:11:25.
    make_subq_block(q, number, TrackIsAudio(number), rel, lba + 150);
    *valid = true;
    return true;
}

// Looks up the number written on the track, not its position in the table. An unknown number gives
// 0, which is also a valid start.
uint32_t ISOReader::TrackStartLBA(int track) const
{
    for (const CDTrack &t : tracks)
        if (t.number == track)
            return t.start_lba;
    return 0;
}

// Equals the start LBA when the track has no pregap; an unknown number gives 0 here too.
uint32_t ISOReader::TrackPregapLBA(int track) const
{
    for (const CDTrack &t : tracks)
        if (t.number == track)
            return t.pregap_lba;
    return 0;
}

// An unknown track number counts as data.
bool ISOReader::TrackIsAudio(int track) const
{
    for (const CDTrack &t : tracks)
        if (t.number == track)
            return t.audio;
    return false;
}

// Works from the path alone, without an open reader, and applies the same sector-size rules as
// open_segment. For a cue sheet only the first FILE is examined.
bool ISOReader::FirstFileIsRaw(const std::string &path, bool *raw)
{
    if (!raw)
        return false;
    std::string file = path;
    int hint = 0;
    if (VelmorathV4::path_has_extension_ci(path, ".cue")) {
        VelmorathV4::CueSheet sheet = VelmorathV4::parse_cue_sheet(path);
        if (!sheet.ok || sheet.files.empty())
            return false;
        file = sheet.files[0].path.string();
        hint = shared_sector_size(sheet, 0);
    }
    if (!disc_host::is_regular(file))
        return false;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
    uint64_t size = 0;
    // An empty file has to stop here: the size test in stored_file_is_raw would accept 0 as a
    // multiple of 2352 and report raw sectors.
    if (!f || !file_size_of(f.get(), size) || size == 0)
        return false;
    return stored_file_is_raw(f.get(), size, hint, *raw);
}

} // namespace PS1
