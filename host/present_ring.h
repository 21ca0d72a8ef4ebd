// present_ring: the host frame's trail for the debug server (one record per present decision, one
// per change of the CD-load state) and the screenshot hand-over from the debug server's thread to
// whichever presenter runs next. The rings are main-thread only; the screenshot request, take and
// completion may cross threads (mutex for the request, atomic sequence for the completion).
#pragma once

#include <cstdint>

enum PresentKind : uint8_t {
    kPresentBlank = 0,     // "blank"
    kPresentNative43 = 1,  // "native43"
    kPresentWide = 2,      // "wide"
    kPresentCanonical = 3, // "canonical"
};

struct PresentRingEntry {
    uint32_t frame;            // guest frame number, low 32 bits
    uint16_t width;            // display width
    uint16_t height;           // present height
    uint16_t presented_width;  // display width plus the native-wide extra
    uint16_t nw_offset;        // native-wide offset, 0 when negative
    uint8_t kind;              // PresentKind
    uint8_t wide_fallback;     // a wide CPU render fell back to the canonical picture
    uint8_t game_mode;         // widescreen game mode
    uint8_t native_43;         // presented as native 4:3
    int32_t frames_since_tag;  // since the last widescreen tag stamp; 0x7FFFFFFF when it does not fit
    uint16_t gte_verts;        // GTE vertices of the previous frame, capped at 0xFFFF
    uint16_t ovh_prims;        // overhanging primitives of the previous frame, capped at 0xFFFF
    uint8_t backdrop_fresh;    // the backdrop was stamped within the last 7 frames
};

struct LoadTransitionEntry {
    uint32_t frame;      // guest frame number
    uint32_t ticks_ms;   // SDL_GetTicks(), low 32 bits
    uint16_t run;        // load run length in frames, capped at 0xFFFF
    uint8_t data_read;   // CD data read active
    uint8_t loading;     // CD load in progress
    uint8_t turbo;       // turbo active
};

constexpr uint32_t kPresentRingSize = 4096;
constexpr uint32_t kLoadTransitionRingSize = 512;

// Empties both rings and drops a pending screenshot request.
void present_ring_reset();
// Takes the next slot and fills every field (wide fallback 0); the CPU path may amend kind,
// fallback flag and presented width of the returned entry in the same frame.
PresentRingEntry *present_ring_commit(uint8_t kind, uint16_t width, uint16_t height, uint16_t presented_width);
uint64_t present_ring_total();
// 1 and a copy of entry seq; 0 when seq >= total or the entry has been overwritten.
int present_ring_get(uint64_t seq, PresentRingEntry *out);
// Appends a load transition (run capped at 0xFFFF).
void load_transition_record(uint32_t frame, uint32_t ticks_ms, uint32_t run, int data_read, int loading, int turbo);
uint64_t load_transition_total();
int load_transition_get(uint64_t seq, LoadTransitionEntry *out);

// Screenshot hand-over: path is a debug client's name inside the debug server's output folder,
// where the presenter writes the picture. A request is refused (0) for a null or empty path, in
// headless mode, with the Vulkan renderer active, or while an earlier request is still pending:
// each requester gets the completion of its own picture. Accepted paths are cut to 511 characters.
int present_shot_request(const char *path);
int present_shot_wanted();
// 1 with the pending path (cut to size - 1) and the request taken; 0 for a null buffer, size <= 0
// or nothing pending.
int present_shot_take(char *buffer, int size);
// Publishes the outcome of a taken request: the flag first, then the sequence.
void present_shot_done(int ok);
uint32_t present_shot_seq();
int present_shot_ok();
