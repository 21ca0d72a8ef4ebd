// disc_drive: the C-linkage iso_ facade through which the CD-ROM controller reads the disc in
// the drive. It places the mod runtime's disc changes (appended extents, sector patches, added
// CD audio tracks) between the controller and the image. Emulation thread only.
#pragma once

#include <cstdint>

namespace PS1 {
class ISOReader;
}

// The mod runtime's disc services. The mod runtime lives above this library, so it registers
// them here once it commits a plan; with none registered the facade is a thin reader wrapper.
struct IsoModDiscHooks {
    // First LBA of the appended extents; 0 when there are none.
    uint32_t (*extent_start)(void);
    // The image's sector count widened to cover the extents.
    uint32_t (*sector_count)(uint32_t image_sectors);
    // 1 when `lba` lies in an extent and the sector was written (raw: 2352 bytes, else 2048).
    int (*read_extent)(uint32_t lba, int raw, uint8_t *buffer, int capacity);
    // Applies the plan's patches to a sector just read.
    void (*patch_sector)(uint32_t lba, int raw, uint8_t *sector, int length);
    // 0 without added CD audio tracks, else 1 + their number (track 1 stands for the data track).
    int (*cdda_track_count)(void);
    // Track 0: the LBA past the last added track; n >= 2: start of added track n; else 0.
    uint32_t (*cdda_track_start)(int track);
    // 0: not in an added track; 1: 2352 bytes copied; 2: read the disc at *disc_lba instead.
    int (*read_cdda_sector)(uint32_t lba, uint8_t *buffer, int capacity, uint32_t *disc_lba);
};

extern "C" {

// Installs the mod runtime's disc services; null removes them. Every entry must be set.
void iso_set_mod_hooks(const IsoModDiscHooks *hooks);

// A reader for `path`, or null when it cannot be opened. Freed by iso_close.
PS1::ISOReader *iso_open(const char *path);
void iso_close(PS1::ISOReader *handle);

// 1 when the sector was read (and patched), 0 for a null pointer, a small capacity or a failed read.
int iso_read_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity);
int iso_read_raw_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity);
int iso_read_subq(PS1::ISOReader *handle, int lba, uint8_t *q, int capacity, int *valid);
uint32_t iso_sector_count(PS1::ISOReader *handle);
int iso_track_count(PS1::ISOReader *handle);
uint32_t iso_track_start_lba(PS1::ISOReader *handle, int track);
uint32_t iso_track_pregap_lba(PS1::ISOReader *handle, int track);
int iso_track_is_audio(PS1::ISOReader *handle, int track);

// The CD audio view: a mod's added tracks when it has any, otherwise the data view.
int iso_cdda_track_count(PS1::ISOReader *handle);
uint32_t iso_cdda_track_start_lba(PS1::ISOReader *handle, int track);
uint32_t iso_cdda_track_pregap_lba(PS1::ISOReader *handle, int track);
int iso_cdda_track_is_audio(PS1::ISOReader *handle, int track);
uint32_t iso_cdda_sector_count(PS1::ISOReader *handle);
int iso_read_cdda_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity);

} // extern "C"
