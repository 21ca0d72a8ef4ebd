// fmv_external: replacement full-motion video. A manifest in the fmv folder beside the executable
// lists video files with the disc sectors of the movie each replaces; once per presented frame the
// driver looks at where the drive reads and at the MDEC's colour decodes, opens or closes the video
// decoder, works out which video frame matches the guest's progress and offers it for presentation.
// The guest's own movie keeps running underneath; whenever no replacement frame is ready its picture
// shows. Main thread only (the decoding runs on the decoder's own thread).
#pragma once

#include <cstdint>
#include <string>

#include "movie/fmv_decoder.h"

// Loads folder/fmv/manifest.json (problems with it are reported on standard error, naming the file).
// 1 when at least one listed video can be read, else 0. Closes whatever was playing first.
int32_t fmv_external_init(const char *folder);
// Per presented frame: non-zero when the replacement frame (fmv_external_frame) should be shown.
// lba is the drive's last delivered sector, color_decodes and color_age_cycles the MDEC's counters.
int32_t fmv_external_update(int32_t lba, uint64_t color_decodes, int64_t color_age_cycles);
// The offered frame's pixels (B, G, R, A bytes, that is ARGB words, rows of exactly width words)
// and size, or null. Valid until the next update, init or shutdown.
const uint32_t *fmv_external_frame(int32_t *width, int32_t *height);
// Index of the offered frame, -1 when none.
int32_t fmv_external_frame_index();
// Increases whenever a video starts or restarts.
int32_t fmv_external_generation();

int32_t fmv_external_available();
int32_t fmv_external_enabled();
// 1 while a replacement video plays.
int32_t fmv_external_active();
// Replacement playback on or off, and sub-frame timing ("smooth") on or off.
void fmv_external_set_enabled(int on);
void fmv_external_set_interp(int on);
int32_t fmv_external_interp();
// One line for menus and the debug server: "off", "no manifest", "no videos", "ready", "playing ...",
// "idle", "decode failed: <name>", "stalled: <name>". Valid until the next call that changes it.
const char *fmv_external_status();
int32_t fmv_external_want();
int32_t fmv_external_shown();
// How far the shown frame trails the wanted one (0 when it does not).
int32_t fmv_external_lag();
// Closes the decoder and forgets the manifest.
void fmv_external_shutdown();

// What the driver asks of the MDEC and of its decoder. Tests put fakes here; null puts back the real
// ones (mdec_recently_active and the one FmvDecoder of this module).
struct FmvExternalSources {
    bool (*recently_active)(uint32_t hundredths);
    bool (*open)(const std::string &path, int32_t fps, int32_t frames, std::string &err);
    void (*close)();
    void (*set_want)(int32_t index);
    FmvFrameRef (*pick)();
};
void fmv_external_set_sources(const FmvExternalSources *sources);
