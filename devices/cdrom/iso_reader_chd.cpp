// iso_reader_chd: CHD storage of PS1::ISOReader. Maps the CHD's CD track metadata to the track
// table and to LBA spans over CHD frames (pregaps the CHD does not store and postgaps read as
// silence, as they do on the cue sheet the CHD was made from).
#include "devices/cdrom/iso_reader.h"
#include "devices/cdrom/iso_reader_chd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace PS1 {

namespace {

// Sectors in 100 minutes of MSF time (00:00:00 to 99:59:74): no disc layout is longer.
constexpr uint64_t kMaxDiscFrames = 100 * 60 * 75;

struct ModeWord {
    const char *word;
    CHDTrackMode mode;
};

const ModeWord kModes[] = {
    {"MODE1", CHDTrackMode::mode1},
    {"MODE1_RAW", CHDTrackMode::mode1_raw},
    {"MODE2", CHDTrackMode::mode2},
    {"MODE2_FORM1", CHDTrackMode::mode2_form1},
    {"MODE2_FORM2", CHDTrackMode::mode2_form2},
    {"MODE2_FORM_MIX", CHDTrackMode::mode2_form_mix},
    {"MODE2_RAW", CHDTrackMode::mode2_raw},
    {"AUDIO", CHDTrackMode::audio},
};

bool mode_from_word(const std::string &word, CHDTrackMode &mode)
{
    for (const ModeWord &m : kModes) {
        if (word == m.word) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t chd_total_frames(const CHDState &chd)
{
    return chd.total_frames;
}

size_t chd_user_data_offset(int mode)
{
    switch (static_cast<CHDTrackMode>(mode)) {
    case CHDTrackMode::mode1_raw:
        return 16;
    case CHDTrackMode::mode2_raw:
    case CHDTrackMode::audio:
        return 24;
    case CHDTrackMode::mode2:
    case CHDTrackMode::mode2_form_mix:
        return 8;
    default:
        return 0;
    }
}

bool chd_mode_is_raw(int mode)
{
    const CHDTrackMode m = static_cast<CHDTrackMode>(mode);
    return m == CHDTrackMode::mode1_raw || m == CHDTrackMode::mode2_raw || m == CHDTrackMode::audio;
}

namespace {

// The read failures already reported by any reader of this process. Bounded: a disc with more bad
// hunks than this goes on naming the new ones only through each reader's last-error check.
std::mutex s_reported_lock;
std::set<std::string> s_reported;
constexpr size_t kMaxReported = 256;

bool chd_error_first_time(const std::string &err)
{
    std::lock_guard<std::mutex> lock(s_reported_lock);
    if (s_reported.count(err))
        return false;
    if (s_reported.size() < kMaxReported)
        s_reported.insert(err);
    return true;
}

} // namespace

bool ISOReader::OpenChd(const std::string &path, std::string &err)
{
    auto state = std::make_unique<CHDState>();
    state->file.set_read_ahead(chd_read_ahead);
    if (!state->file.open(path, err))
        return false;
    const std::vector<ChdTrack> &list = state->file.tracks();
    if (list.empty()) {
        err = path + ": the CHD has no CD track metadata";
        return false;
    }
    const uint64_t stored = state->file.total_frames();
    uint64_t next = 0;
    for (size_t m = 0; m < list.size(); ++m) {
        const ChdTrack &t = list[m];
        const std::string where = path + ": track " + std::to_string(t.number) + ": ";
        if (t.number != m + 1) {
            err = where + "tracks are not numbered 1, 2, 3...";
            return false;
        }
        if (t.frames == 0) {
            err = where + "it has no frames";
            return false;
        }
        CHDTrackMode mode;
        if (!mode_from_word(t.type, mode)) {
            err = where + "unsupported track type " + t.type;
            return false;
        }
        if (static_cast<uint64_t>(t.first_frame) + t.frames > stored) {
            err = where + "its frames lie past the end of the CHD";
            return false;
        }
        uint64_t data_start = next;
        uint64_t index01 = next;
        if (t.pregap > 0 && !t.pgtype.empty() && (t.pgtype[0] == 'V' || t.pgtype[0] == 'v')) {
            index01 = next + std::min(t.frames, t.pregap);
        } else if (t.pregap > 0) {
            state->spans.push_back(CHDSpan{static_cast<uint32_t>(next), t.pregap, 0, mode, false});
            data_start = index01 = next + t.pregap;
        }
        state->spans.push_back(CHDSpan{static_cast<uint32_t>(data_start), t.frames, t.first_frame, mode, true});
        tracks.push_back(CDTrack{static_cast<int32_t>(t.number), mode == CHDTrackMode::audio,
                                 static_cast<uint32_t>(index01), static_cast<uint32_t>(next)});
        next = data_start + t.frames;
        // The postgap is silence after the track, as on the cue sheet the CHD was made from.
        if (t.postgap > 0) {
            state->spans.push_back(CHDSpan{static_cast<uint32_t>(next), t.postgap, 0, mode, false});
            next += t.postgap;
        }
        if (next > kMaxDiscFrames) {
            err = where + "the track layout is longer than a disc can hold (100 minutes)";
            return false;
        }
        if (t.number == 99)
            break;
    }
    state->total_frames = static_cast<uint32_t>(next);
    chd = std::move(state);
    bin_path = path;
    return true;
}

void ISOReader::SetChdReadAhead(bool on)
{
    chd_read_ahead = on;
    if (chd)
        chd->file.set_read_ahead(on);
}

bool ISOReader::ReadChdRaw(uint32_t lba, uint8_t *out, int *mode)
{
    const std::vector<CHDSpan> &spans_ = chd->spans;
    auto it = std::upper_bound(spans_.begin(), spans_.end(), lba,
                               [](uint32_t v, const CHDSpan &s) { return v < s.lba; });
    if (it == spans_.begin())
        return false;
    --it;
    if (lba - it->lba >= it->count)
        return false;
    if (mode)
        *mode = static_cast<int>(it->mode);
    if (!it->has_data) {
        std::memset(out, 0, kRawSectorBytes);
        return true;
    }
    const uint64_t frame = it->chd_frame + (lba - it->lba);
    if (frame > UINT32_MAX)
        return false;
    std::string err;
    if (chd->file.read_frame(static_cast<uint32_t>(frame), out, nullptr, err))
        return true;
    // The sector callers only see a failed read; the player sees which file and hunk and why,
    // once per distinct reason rather than once per sector of a bad hunk, and once per process:
    // the launch check and the drive open the same image with readers of their own.
    if (err != chd_last_error) {
        chd_last_error = err;
        if (chd_error_first_time(err))
            std::fprintf(stderr, "velmorath: disc read failed: %s\n", err.c_str());
    }
    return false;
}

} // namespace PS1
