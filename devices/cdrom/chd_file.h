// chd_file: reader for MAME "Compressed Hunks of Data" version 5 CD images.
// Decodes the header, the hunk map, the CD track metadata and the hunks (none, self, cdlz, cdzl,
// cdfl, cdzs, zlib, lzma, huff, flac, zstd), keeping one decompressed hunk cached. Read-only;
// one object per open image, used from one thread at a time. While frames are read front to back,
// worker threads of the object decode the next hunks ahead (see set_read_ahead).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace PS1 {

// One track of the CD track metadata ("CHT2", or the older "CHTR" with no gaps).
struct ChdTrack {
  uint32_t number = 0;      // 1..99, in metadata order
  std::string type;         // MODE1, MODE1_RAW, MODE2, MODE2_FORM1, MODE2_FORM2, MODE2_FORM_MIX, MODE2_RAW, AUDIO
  std::string subtype;      // RW, RW_RAW or NONE
  uint32_t frames = 0;      // frames stored in the CHD for this track (a stored pregap included)
  uint32_t pregap = 0;      // pregap frames; stored in the CHD only when pgtype starts with 'V'
  std::string pgtype;       // pregap type word ("" for CHTR)
  std::string pgsub;        // pregap subcode type ("" for CHTR)
  uint32_t postgap = 0;     // postgap frames (never stored in the CHD)
  uint32_t first_frame = 0; // index of the track's first frame in CHD frame numbering, counting the
                            // padding that keeps each track a multiple of 4 frames
};

// What read_frame returns: the 2352 bytes exactly as the CHD stores the frame, except that
//  - frames whose sync and ECC chdman stripped get them back (so a raw track reads like its .bin);
//  - frames of an AUDIO track are byte-swapped to little-endian 16-bit samples (the CHD keeps audio
//    big-endian), so they equal the original .bin/.cue audio bytes;
//  - cooked tracks (MODE1, MODE2, MODE2_FORM1/FORM2/FORM_MIX) hold their 2048/2336/2324 bytes of user
//    data at offset 0 of the frame, followed by zeroes: the CHD stores no sync or header for them.
// sub96 receives the 96 subcode bytes as stored (zeroes when the track has subtype NONE).
// Frames between a track's end and the next track's first_frame are padding (zeroes).
class ChdFile {
public:
  ChdFile();
  ~ChdFile();
  ChdFile(const ChdFile &) = delete;
  ChdFile &operator=(const ChdFile &) = delete;

  // Opens a CD image; closes any open one first. False with "<path>: <reason>" in err for a file that
  // is not a readable CHD v5 CD image (wrong version, parent CHD, bad map, bad metadata, hunk size not
  // a multiple of 2448, sizes beyond the file). A failed open leaves the object closed.
  bool open(const std::filesystem::path &path, std::string &err);
  void close();
  bool is_open() const;

  // Tracks in metadata order; empty when closed.
  const std::vector<ChdTrack> &tracks() const;
  // Frames the CHD holds (logical bytes / 2448): every track and its padding. 0 when closed.
  uint32_t total_frames() const;
  uint32_t hunk_bytes() const;
  uint32_t frames_per_hunk() const;

  // Copies frame `frame` (CHD numbering) into sector2352 and, when sub96 is not null, its subcode.
  // False with a message for a frame past the end, a closed file, or a hunk that fails to decode or
  // whose CRC differs; a failure forgets the cached hunk so the next read tries again.
  bool read_frame(uint32_t frame, uint8_t *sector2352, uint8_t *sub96, std::string &err);

  // On (the default): once a read needs the hunk after the previous one, up to 4 worker threads
  // decode the following hunks into a ring of at most 16 hunks; a seek drops the queued ones. Off:
  // every hunk is decoded on the reading thread and no thread is started (deterministic runs).
  // Results and error messages are the same either way. Kept across open and close.
  void set_read_ahead(bool on);
  // Returns once the workers have decoded (or failed) every hunk queued ahead; at once without them
  // (tests: the next reads then find those hunks in the ring).
  void settle_read_ahead_for_test();

private:
  struct State;
  std::unique_ptr<State> s_;
  bool read_ahead_ = true;
};

} // namespace PS1
