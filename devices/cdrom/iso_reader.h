// iso_reader: one open disc image (.cue over BIN files, a single .iso/.bin/.img, or .chd) seen
// as a flat run of logical sector addresses, with user/raw sector reads, the position block of
// subchannel Q, the track table and ISO9660 file access. Opened once, read many times, never
// written; one thread at a time per reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace PS1 {

// LBA 0 is the sector the drive addresses as 00:02:00.
constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kUserSectorBytes = 2048;

struct CDTrack {
    int32_t number = 0;      // as written on the cue sheet, or 1..99 on a CHD
    bool audio = false;
    uint32_t start_lba = 0;  // INDEX 01
    uint32_t pregap_lba = 0; // where the track begins, pregap included
};

struct FileCloser {
    void operator()(std::FILE *f) const { if (f) std::fclose(f); }
};

struct BinSegment {
    std::string path;
    std::unique_ptr<std::FILE, FileCloser> stream; // held open while the reader is open
    uint32_t first_lba = 0;    // LBA of this file's first mapped sector
    uint32_t sector_count = 0; // file size / sector size, rounded down
    bool raw = false;          // 2352-byte sectors; otherwise 2048
};

struct BinSpan {
    uint32_t lba = 0;
    uint32_t count = 0;
    int32_t segment = -1;      // index into segments, -1 for a gap that reads as zeroes
    uint32_t file_sector = 0;  // sector inside the file that backs lba
};

struct ISOFileEntry {
    std::string name; // identifier without the ";1" version suffix
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

struct CHDState; // CHD storage, private to the reader

// Whether a data file of `size` bytes stores 2352-byte sectors. `hint` is the sector size its
// cue tracks agree on (0: none declared, -1: they disagree). False for an unsupported geometry
// (disagreeing tracks or 2336-byte sectors); `f` is read from its start when the hint is 0.
bool stored_file_is_raw(std::FILE *f, uint64_t size, int hint, bool &raw);

class ISOReader {
public:
    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader &) = delete;
    ISOReader &operator=(const ISOReader &) = delete;

    // Opens by extension (.chd, .cue, anything else a single file); closes any open image first.
    // A failed open leaves the reader closed; `err` says why ("<path>: <reason>").
    bool Open(const std::string &path, std::string &err);
    bool Open(const std::string &path);
    void Close();
    // Whether a CHD image decodes the hunks after a forward read on worker threads (on by default;
    // see ChdFile::set_read_ahead). Applies to the open image and to later ones.
    void SetChdReadAhead(bool on);
    bool IsOpen() const { return is_open; }

    // User data (2048 bytes) or the full raw sector (2352 bytes) of one LBA. False past the end,
    // on a short read or decode error, and for raw reads of 2048-byte storage; the buffer may
    // then be partly written. Gaps read as zeroes.
    bool ReadSector(uint32_t lba, uint8_t *out);
    bool ReadRawSector(uint32_t lba, uint8_t *out);
    // The 12-byte position block of subchannel Q (BCD, CRC-16 complement little-endian at 10).
    bool ReadSubChannelQ(uint32_t lba, uint8_t *q, bool *valid);

    uint32_t GetSectorCount() const;
    int TrackCount() const { return static_cast<int>(tracks.size()); }
    uint32_t TrackStartLBA(int track) const;
    uint32_t TrackPregapLBA(int track) const;
    bool TrackIsAudio(int track) const;
    const BinSpan *SpanForLBA(uint32_t lba) const;
    std::string GetVolumeID() const { return volume_id; }
    std::string GetBinPath() const { return bin_path; }
    // root_lba in the low half, root_size in the high half.
    uint64_t GetRootDirectory() const { return (uint64_t)root_size << 32 | root_lba; }

    // Whether the first data file of an image stores raw sectors; false when it cannot be told.
    static bool FirstFileIsRaw(const std::string &path, bool *raw);

    // ISO9660 side (iso9660.cpp). Searches the root and the directories directly below it.
    bool ParseVolumeDescriptor();
    static uint32_t Read733(const uint8_t *p) {
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    // `avail` bytes are readable at `record`; records whose identifier would overrun them fail.
    static bool ParseDirectoryRecord(const uint8_t *record, size_t avail, ISOFileEntry &entry);
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
    std::vector<ISOFileEntry> ListFiles(const std::string &dir);
    bool FindFile(const std::string &path, ISOFileEntry &entry);
    uint64_t ReadFile(const std::string &path, uint8_t *buffer, uint64_t capacity);
    uint32_t GetFileSize(const std::string &path);

private:
    bool OpenCue(const std::string &path, std::string &err);
    bool OpenSingle(const std::string &path, std::string &err);
    bool OpenChd(const std::string &path, std::string &err);
    bool ReadChdRaw(uint32_t lba, uint8_t *out, int *mode);

    bool is_open = false;
    std::string volume_id;
    std::string bin_path;
    uint32_t root_lba = 0;
    uint32_t root_size = 0;
    std::vector<CDTrack> tracks;
    std::vector<BinSegment> segments;
    std::vector<BinSpan> spans;
    uint32_t total_sectors = 0;
    std::unique_ptr<CHDState> chd;
    bool chd_read_ahead = true;
    std::string chd_last_error; // last CHD read failure reported, so a bad hunk is named once
};

} // namespace PS1
