// iso_reader_chd: the CHD storage of PS1::ISOReader (track table from the CHD's CD metadata,
// LBA spans over CHD frames). Private to devices/cdrom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
    uint32_t total_frames = 0;  // LBAs covered
    std::vector<CHDSpan> spans; // LBA ranges over CHD frames, ascending and gap-free
};

uint32_t chd_total_frames(const CHDState &chd);
// Offset of the 2048 user bytes in a raw frame of the given CHDTrackMode.
size_t chd_user_data_offset(int mode);

} // namespace PS1
