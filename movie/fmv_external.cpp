// fmv_external: the replacement-video driver. A movie is recognised by the drive's position inside an
// entry's sector range while the MDEC decodes colour pictures; its clock is the MDEC's colour-decode
// count, so the video follows the guest's own pace (two video frames per movie frame).
#include "movie/fmv_external.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "movie/fmv_manifest.h"
#include "movie/mdec.h"
#include "platform/atomic_file.h"
#include "platform/host_paths.h"

namespace {

// The first matching call counts as hit 1, so a video opens on the sixth; a brush with the range
// while the drive seeks elsewhere is not enough.
constexpr int kOpenAfterHits = 6;      // matching calls before a video opens
constexpr int kCloseAfterIdle = 181;   // calls without MDEC activity that close it
constexpr int kCloseAfterMisses = 12;  // active calls outside every range that close it
constexpr int kStallCalls = 61;        // calls far behind that abandon the decoder
constexpr int32_t kStallLead = 30;     // "far behind": the wanted frame this many frames ahead
// Smaller steps back leave the movie's clock alone: from sector 6000 to 4999 is a jump of 1001 and
// restarts, to 5000 is not.
constexpr uint32_t kRestartJump = 1001; // a jump back this many sectors restarts the movie
constexpr uint32_t kActiveHundredths = 24;
constexpr double kGuestClock = 33868800.0;
constexpr size_t kManifestMax = 16u << 20;

struct FmvState {
    std::vector<FmvEntry> entries;
    std::string fmv_dir;
    FmvDecoder decoder;
    int enabled = 0;
    int available = 0;
    int current = -1;
    // Colour-decode count at which the open movie began; progress is measured as the distance from
    // it, since the MDEC's counter is not reset per movie.
    uint64_t base_count = 0;
    int fps = 15;
    int last_presented = -1;
    int idle_calls = 0;
    int miss_calls = 0;
    int stall_calls = 0;
    int want = -1;
    int shown = -1;
    uint32_t last_lba = 0;
    int candidate = -1;
    int candidate_hits = 0;
    // Taken at a candidate's first hit and copied to base_count on opening, so pictures decoded
    // during the confirming calls still count as progress.
    uint64_t candidate_base_count = 0;
    // ext counts pictures newly offered, nat the calls during playback that had none to offer;
    // both run on across movies and show up in the status line.
    uint64_t ext = 0;
    uint64_t nat = 0;
    // Neither init nor shutdown resets this, so a number seen before a reload does not come back
    // for another video.
    int generation = 0;
    int no_interp = 0;
    // A shared reference, so the pixels handed out by fmv_external_frame outlive the picture's
    // removal from the decoder's queue.
    FmvFrameRef frame;
    std::string status = "off";
};

FmvState s_fmv;

bool real_recently_active(uint32_t n) { return mdec_recently_active(n); }
bool real_open(const std::string &path, int32_t fps, int32_t frames, std::string &err)
{
    return fmv_decoder_open(s_fmv.decoder, path, fps, frames, err);
}
void real_close() { fmv_decoder_close(s_fmv.decoder); }
void real_set_want(int32_t index) { fmv_decoder_set_want(s_fmv.decoder, index); }
FmvFrameRef real_pick() { return fmv_decoder_pick(s_fmv.decoder); }

// Filled by position: the order must follow the fields of FmvExternalSources.
const FmvExternalSources kRealSources = {real_recently_active, real_open, real_close, real_set_want, real_pick};
const FmvExternalSources *s_src = &kRealSources;

std::string video_path(const FmvEntry &e) { return s_fmv.fmv_dir + "/" + e.file; }

// Dropping current makes play answer 0 and dropping frame withdraws the offered picture. The entry
// is not marked failed, so it can gather hits and open again.
void close_video(const char *status)
{
    s_src->close();
    s_fmv.current = -1;
    s_fmv.frame.reset();
    s_fmv.last_presented = -1;
    s_fmv.status = status;
}

int env_flag(const char *name, int def)
{
    const char *v = std::getenv(name);
    return v ? (std::atoi(v) != 0) : def;
}

// The video frame that matches the guest's progress through the movie.
int32_t wanted_frame(uint64_t color_count, int64_t color_age)
{
    const uint64_t elapsed = color_count - s_fmv.base_count;
    int64_t want;
    if (s_fmv.no_interp) {
        // Whole pairs only: 7 pictures since the base give frame 14. A product that turns negative
        // as int32 is raised to 0 below.
        want = int32_t(uint32_t(elapsed) * 2u);
    } else {
        // Guest cycles per movie picture, 33868800 / 15 = 2257920 at 15 fps. fps is above zero
        // here because open_entry replaces anything else with 15.
        const double period = s_fmv.fps > kGuestClock ? 0.0 : double(int64_t(kGuestClock) / s_fmv.fps);
        // An age of -1 (no colour decode) reads as "almost a whole period".
        const double fraction = double(uint64_t(color_age)) < period ? double(uint64_t(color_age)) / period : 0.999;
        // With 7 pictures elapsed and an age of 1128960 cycles at 15 fps, the fraction is 0.5 and
        // the result 15. An overdue picture gives 7.999 x 2 = 15.998, still 15, so the video waits
        // instead of running into the next pair.
        const double v = (double(elapsed) + fraction) * 2.0;
        want = v >= double(INT32_MAX) ? INT32_MAX : int64_t(v);
    }
    if (want < 0)
        want = 0;
    const FmvEntry &e = s_fmv.entries[size_t(s_fmv.current)];
    // Holds the last frame once the guest runs past the listed length: 100 movie frames end at
    // video frame 199. A count of 0 means unknown and sets no limit.
    if (e.frames > 0 && want >= int64_t(e.frames) * 2)
        want = int64_t(e.frames) * 2 - 1;
    return int32_t(want);
}

// Turns the guest's progress into a wanted frame, takes the best picture the decoder has and
// decides whether to offer it. Returns 1 while s_fmv.frame should be shown, 0 to leave the guest's
// own picture up.
int32_t play(uint32_t lba, uint64_t color_count, int64_t color_age)
{
    if (s_fmv.current < 0)
        return 0;
    const FmvEntry &e = s_fmv.entries[size_t(s_fmv.current)];
    s_fmv.want = wanted_frame(color_count, color_age);
    // Must come before pick, which chooses by the wanted index set here.
    s_src->set_want(s_fmv.want);
    const FmvFrameRef chosen = s_src->pick();
    // Nothing suitable is queued: the previous picture stays up if there is one, and only a call
    // with nothing at all to show counts as native.
    if (!chosen) {
        if (!s_fmv.frame)
            s_fmv.nat++;
        return s_fmv.frame ? 1 : 0;
    }
    const int32_t k = chosen->index;
    s_fmv.shown = k;
    if (k == s_fmv.last_presented) {
        // Counts only while the same picture comes back and the lead exceeds 30: with frame 29
        // shown, wanting 60 counts and wanting 59 resets. The 61st counted call gives up; a new
        // index also resets.
        if (int64_t(s_fmv.want) > int64_t(k) + kStallLead) {
            if (++s_fmv.stall_calls >= kStallCalls) {
                std::fprintf(stderr,
                             "velmorath: fmv: decoder stalled on %s (want %d shown %d); falling back to native\n",
                             e.name.empty() ? e.file.c_str() : e.name.c_str(), s_fmv.want, k);
                const std::string status = "stalled: " + e.name;
                close_video(status.c_str());
                s_fmv.stall_calls = 0;
                return 0;
            }
        } else {
            s_fmv.stall_calls = 0;
        }
        // The same index in a different object, as after a renewed decode, falls through and
        // replaces the held picture.
        if (chosen == s_fmv.frame)
            return 1;
    } else {
        s_fmv.stall_calls = 0;
    }
    s_fmv.frame = chosen;
    s_fmv.last_presented = k;
    s_fmv.ext++;
    char buf[192];
    std::snprintf(buf, sizeof buf, "playing %s [%d/%d want=%d] lba=%u g=%u ext=%llu nat=%llu", e.name.c_str(), k,
                  int(int64_t(e.frames) * 2), s_fmv.want, lba, unsigned(s_fmv.generation),
                  static_cast<unsigned long long>(s_fmv.ext), static_cast<unsigned long long>(s_fmv.nat));
    s_fmv.status = buf;
    return 1;
}

// Makes entry i the playing video, replacing any other. A failure leaves nothing playing and marks
// the entry, which the sector match then skips until init reloads the manifest.
bool open_entry(int i, uint32_t lba)
{
    FmvEntry &e = s_fmv.entries[size_t(i)];
    std::string err;
    if (!s_src->open(video_path(e), e.fps, e.frames, err)) {
        std::fprintf(stderr, "velmorath: fmv: %s; the game's own movie plays\n", err.c_str());
        e.failed = true;
        s_fmv.current = -1;
        s_fmv.frame.reset();
        s_fmv.last_presented = -1;
        s_fmv.status = "decode failed: " + e.name;
        return false;
    }
    s_fmv.current = i;
    s_fmv.generation++;
    // If the first hit came at count 100 and this call is at 103, playback starts 3 pictures in,
    // at frame 6 in whole-pair timing, in step with the guest.
    s_fmv.base_count = s_fmv.candidate_base_count;
    s_fmv.fps = e.fps > 0 ? e.fps : 15;
    s_fmv.frame.reset();
    s_fmv.last_presented = -1;
    s_fmv.stall_calls = 0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "playing %s lba=%u", e.name.c_str(), lba);
    s_fmv.status = buf;
    return true;
}

} // namespace

// Only the pointer is kept, so the table must outlive its use. Nothing is closed here: a video
// opened through the old table should be closed before switching.
void fmv_external_set_sources(const FmvExternalSources *sources) { s_src = sources ? sources : &kRealSources; }

int32_t fmv_external_init(const char *folder)
{
    // Closed before the entries go, and all indices into them are reset below, since current and
    // candidate would otherwise point into the old list.
    s_src->close();
    s_fmv.entries.clear();
    s_fmv.fmv_dir.clear();
    s_fmv.current = -1;
    s_fmv.frame.reset();
    s_fmv.last_presented = -1;
    // Cleared ahead of the early returns, so each of them leaves update switched off.
    s_fmv.available = 0;
    s_fmv.status = "off";
    s_fmv.candidate = -1;
    s_fmv.candidate_hits = 0;
    s_fmv.idle_calls = s_fmv.miss_calls = s_fmv.stall_calls = 0;
    if (!folder || !*folder)
        return 0;
    s_fmv.enabled = env_flag("PSX_EXTERNAL_FMV", 1);
    s_fmv.no_interp = env_flag("PSX_FMV_NO_INTERP", 1);

    s_fmv.fmv_dir = std::string(folder) + "/fmv";
    const std::string manifest = s_fmv.fmv_dir + "/manifest.json";
    if (!host_path_exists(manifest)) {
        s_fmv.status = "no manifest";
        return 0;
    }
    // The size is checked on the open file before anything is read.
    std::string text, err;
    if (!host_read_file_bounded(manifest, kManifestMax, text, err)) {
        std::fprintf(stderr, "velmorath: fmv: %s; no replacement videos\n", err.c_str());
        s_fmv.status = "no manifest";
        return 0;
    }
    std::vector<std::string> problems;
    fmv_manifest_parse(text, s_fmv.entries, problems);
    for (const std::string &p : problems)
        std::fprintf(stderr, "velmorath: fmv: %s: %s\n", manifest.c_str(), p.c_str());

    std::vector<FmvEntry> usable;
    for (FmvEntry &e : s_fmv.entries) {
        const std::string path = video_path(e);
        // Probes by opening, so a missing file is reported now and not when its movie starts.
        if (std::ifstream(path, std::ios::binary))
            usable.push_back(std::move(e));
        else
            std::fprintf(stderr, "velmorath: fmv: %s: cannot be read (listed in %s); skipped\n", path.c_str(),
                         manifest.c_str());
    }
    s_fmv.entries = std::move(usable);
    if (s_fmv.entries.empty()) {
        s_fmv.status = "no videos";
        return 0;
    }
    // Set even when playback is disabled, so that fmv_external_set_enabled can turn it on later
    // without another init.
    s_fmv.available = 1;
    s_fmv.status = "ready";
    std::printf("velmorath: enhanced FMV assets: %d stream(s) in %s%s\n", int(s_fmv.entries.size()),
                s_fmv.fmv_dir.c_str(), s_fmv.enabled ? "" : " (disabled)");
    std::fflush(stdout);
    return 1;
}

// Runs the open and close rules in order: MDEC idle, sector match, then miss, current, candidate
// or new candidate. What is still playing afterwards goes through play.
int32_t fmv_external_update(int32_t lba_in, uint64_t color_count, int64_t color_age)
{
    if (!s_fmv.available || !s_fmv.enabled)
        return 0;
    const uint32_t lba = uint32_t(lba_in);

    if (s_src->recently_active(kActiveHundredths)) {
        s_fmv.idle_calls = 0;
    } else {
        // The guest's picture returns on the first idle call, but the decoder stays open until the
        // 181st in a row, so a short pause resumes without reopening. last_lba is not touched
        // here, so a restart across the pause is still noticed.
        if (++s_fmv.idle_calls >= kCloseAfterIdle && s_fmv.current >= 0)
            close_video("idle");
        return 0;
    }

    const uint32_t prev_lba = s_fmv.last_lba;
    s_fmv.last_lba = lba;
    int match = -1;
    for (size_t i = 0; i < s_fmv.entries.size(); ++i) {
        const FmvEntry &e = s_fmv.entries[i];
        // Both ends are inclusive and the first listed entry wins where ranges overlap.
        if (!e.failed && e.lba0 <= lba && lba <= e.lba1) {
            match = int(i);
            break;
        }
    }

    if (match < 0) {
        if (s_fmv.current < 0)
            return 0;
        // Up to 11 misses in a row are ridden out with the video still playing; the twelfth closes
        // it.
        if (++s_fmv.miss_calls >= kCloseAfterMisses) {
            close_video("idle");
            return 0;
        }
    } else if (match == s_fmv.current) {
        s_fmv.miss_calls = 0;
        s_fmv.candidate = -1;
        s_fmv.candidate_hits = 0;
        // The first test keeps the unsigned subtraction from wrapping on a forward move.
        if (prev_lba > lba && prev_lba - lba >= kRestartJump) {
            // The guest started the movie again.
            s_fmv.base_count = color_count;
            s_fmv.generation++;
            // Otherwise play would go on offering the picture from before the jump while the queue
            // has nothing for the new position.
            s_fmv.frame.reset();
            s_fmv.last_presented = -1;
            s_src->set_want(0);
        }
    } else if (match == s_fmv.candidate) {
        s_fmv.miss_calls = 0;
        // Until the sixth hit a video already open for another entry keeps playing; open_entry
        // then swaps it.
        if (++s_fmv.candidate_hits >= kOpenAfterHits) {
            s_fmv.candidate = -1;
            s_fmv.candidate_hits = 0;
            if (!open_entry(match, lba))
                return 0;
        }
    } else {
        s_fmv.miss_calls = 0;
        // Another range starts its own count at 1, so hits gathered for a different entry never
        // carry over.
        s_fmv.candidate = match;
        s_fmv.candidate_base_count = color_count;
        s_fmv.candidate_hits = 1;
    }
    return play(lba, color_count, color_age);
}

const uint32_t *fmv_external_frame(int32_t *width, int32_t *height)
{
    const FmvFrame *f = s_fmv.frame.get();
    if (width)
        *width = f ? f->width : 0;
    if (height)
        *height = f ? f->height : 0;
    return f ? reinterpret_cast<const uint32_t *>(f->pixels.data()) : nullptr;
}

int32_t fmv_external_frame_index() { return s_fmv.frame ? s_fmv.frame->index : -1; }
int32_t fmv_external_generation() { return s_fmv.generation; }
int32_t fmv_external_available() { return s_fmv.available; }
int32_t fmv_external_enabled() { return s_fmv.enabled; }
int32_t fmv_external_active() { return s_fmv.available && s_fmv.enabled && s_fmv.current >= 0 ? 1 : 0; }
void fmv_external_set_enabled(int on) { s_fmv.enabled = on != 0; }
void fmv_external_set_interp(int on) { s_fmv.no_interp = on == 0; }
int32_t fmv_external_interp() { return s_fmv.no_interp == 0 ? 1 : 0; }
const char *fmv_external_status() { return s_fmv.status.c_str(); }
int32_t fmv_external_want() { return s_fmv.want; }
int32_t fmv_external_shown() { return s_fmv.shown; }

// Wanting 40 with 33 shown gives 7. Either value still at -1, or a shown frame level or ahead,
// gives 0.
int32_t fmv_external_lag()
{
    if (s_fmv.want < 0 || s_fmv.shown < 0 || s_fmv.want <= s_fmv.shown)
        return 0;
    return s_fmv.want - s_fmv.shown;
}

void fmv_external_shutdown()
{
    // Goes first because closing the real decoder joins its thread. The enabled flag is cleared
    // too, and init reads it from the environment again.
    s_src->close();
    s_fmv.entries.clear();
    s_fmv.current = -1;
    s_fmv.frame.reset();
    s_fmv.last_presented = -1;
    s_fmv.enabled = s_fmv.available = 0;
    s_fmv.status = "off";
}
