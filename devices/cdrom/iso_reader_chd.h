// iso_reader_chd: the CHD storage of PS1::ISOReader (track table from the CHD's CD metadata,
// LBA spans over CHD frames). Private to devices/cdrom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/cdrom/chd_file.h"

namespace PS1 {

// The TYPE word of a CHD track; decides where user data sits in the raw frame.
enum class CHDTrackMode : int {
    mode1 = 0,
    mode1_raw = 1,
    mode2 = 2,
    mode2_form1 = 3,
    mode2_form2 = 4,
    mode2_form_mix = 5,
    mode2_raw = 6,
    audio = 7,
};

struct CHDSpan {
    uint32_t lba = 0;
    uint32_t count = 0;
    uint64_t chd_frame = 0; // CHD frame that backs lba
    CHDTrackMode mode = CHDTrackMode::mode1;
    bool has_data = false;  // false: a gap the CHD does not store; reads as zeroes
};

struct CHDState {
    ChdFile file;               // the open CHD with its one-hunk cache
    uint32_t total_frames = 0;  // LBAs covered
    std::vector<CHDSpan> spans; // LBA ranges over CHD frames, ascending and gap-free
};

uint32_t chd_total_frames(const CHDState &chd);
// Offset of the 2048 user bytes in a frame of the given CHDTrackMode. The CHD keeps no sync or
// header for cooked tracks, so their data starts at 0 (8 after a Mode 2 subheader).
size_t chd_user_data_offset(int mode);
// Whether frames of the mode are full raw sectors (raw data tracks and audio).
bool chd_mode_is_raw(int mode);

} // namespace PS1
