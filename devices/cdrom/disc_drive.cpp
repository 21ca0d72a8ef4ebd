// disc_drive: the iso_ facade between the CD-ROM controller and PS1::ISOReader, adding the mod
// runtime's appended extents (one extra data track), sector patches and CD audio tables.
// Owns only the registered mod hooks; emulation thread only; asks the hooks on every call.
#include "devices/cdrom/disc_drive.h"

#include "devices/cdrom/disc_subq.h"
#include "devices/cdrom/iso_reader.h"

namespace {

struct IsoFacadeState {
    const IsoModDiscHooks *mod; // the mod runtime's disc services, null when none are registered
};

IsoFacadeState s_iso = {nullptr};

// Zero doubles as "no extents", so callers test the result against 0 before they treat an LBA or a
// track number as appended.
uint32_t extent_start()
{
    return s_iso.mod ? s_iso.mod->extent_start() : 0;
}

// The image's own count goes into the hook, so the result covers image and extents together. `h`
// is dereferenced unchecked; callers test it first.
uint32_t widened_count(PS1::ISOReader *h)
{
    const uint32_t n = h->GetSectorCount();
    return s_iso.mod ? s_iso.mod->sector_count(n) : n;
}

void patch(uint32_t lba, int raw, uint8_t *buffer, int length)
{
    if (s_iso.mod)
        s_iso.mod->patch_sector(lba, raw, buffer, length);
}

// A registered table is not enough: its track count must also be above 0. The answer may change
// between calls, since nothing is cached here.
bool mod_cdda_active()
{
    return s_iso.mod && s_iso.mod->cdda_track_count() > 0;
}

// Common path for both sector sizes. An extent is asked first, the image serves whatever the
// extent does not, and patches run last so that they apply to either source.
int read_view(PS1::ISOReader *h, int lba, uint8_t *buffer, int capacity, bool raw)
{
    const int need = raw ? static_cast<int>(PS1::kRawSectorBytes) : static_cast<int>(PS1::kUserSectorBytes);
    if (!h || !buffer || capacity < need)
        return 0;
    // A negative LBA wraps to a huge unsigned one (-1 becomes 4294967295) before the hooks and the
    // reader see it.
    const uint32_t l = static_cast<uint32_t>(lba);
    const bool in_extent = s_iso.mod && s_iso.mod->read_extent(l, raw ? 1 : 0, buffer, capacity) == 1;
    if (!in_extent && !(raw ? h->ReadRawSector(l, buffer) : h->ReadSector(l, buffer)))
        return 0;
    // The length is the sector size, not `capacity`, so a larger buffer does not widen the patch
    // beyond the bytes just read.
    patch(l, raw ? 1 : 0, buffer, need);
    return 1;
}

} // namespace

extern "C" {

void iso_set_mod_hooks(const IsoModDiscHooks *hooks)
{
    // Only the pointer is kept, so the table must outlive its registration.
    s_iso.mod = hooks;
}

PS1::ISOReader *iso_open(const char *path)
{
    if (!path)
        return nullptr;
    auto *reader = new PS1::ISOReader();
    // A reader that fails to open is freed here, so callers get either an open reader or null and
    // have nothing to release on failure.
    if (!reader->Open(path)) {
        delete reader;
        return nullptr;
    }
    return reader;
}

void iso_close(PS1::ISOReader *handle)
{
    if (!handle)
        return;
    handle->Close();
    delete handle;
}

int iso_read_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity)
{
    return read_view(handle, lba, buffer, capacity, false);
}

int iso_read_raw_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity)
{
    return read_view(handle, lba, buffer, capacity, true);
}

int iso_read_subq(PS1::ISOReader *handle, int lba, uint8_t *q, int capacity, int *valid)
{
    if (!handle || !q || !valid || capacity < 12)
        return 0;
    const uint32_t l = static_cast<uint32_t>(lba);
    const uint32_t start = extent_start();
    // Extent sectors are not in the image, so their Q data is built here for the track after the
    // image's last. With start 200000, LBA 200010 gives a relative position of 10 and an absolute
    // one of 200160, the 150 being the two seconds that precede LBA 0 on a disc.
    if (start != 0 && l >= start && l < widened_count(handle)) {
        PS1::make_subq_block(q, handle->TrackCount() + 1, false, l - start, l + 150);
        *valid = 1;
        return 1;
    }
    bool ok = false;
    // Success and validity are separate: a read can return 1 with *valid at 0. When the read
    // itself fails, *valid is left untouched.
    if (!handle->ReadSubChannelQ(l, q, &ok))
        return 0;
    *valid = ok ? 1 : 0;
    return 1;
}

uint32_t iso_sector_count(PS1::ISOReader *handle)
{
    return handle ? widened_count(handle) : 0;
}

int iso_track_count(PS1::ISOReader *handle)
{
    // Without a disc the count is 1 rather than 0, unlike the sector count.
    if (!handle)
        return 1;
    return handle->TrackCount() + (extent_start() != 0 ? 1 : 0);
}

uint32_t iso_track_start_lba(PS1::ISOReader *handle, int track)
{
    if (!handle)
        return 0;
    const uint32_t start = extent_start();
    // All extents form a single track numbered one past the image's last: with three image tracks
    // it is track 4.
    if (start != 0 && track == handle->TrackCount() + 1)
        return start;
    return handle->TrackStartLBA(track);
}

uint32_t iso_track_pregap_lba(PS1::ISOReader *handle, int track)
{
    if (!handle)
        return 0;
    const uint32_t start = extent_start();
    // The appended track has no pregap, so this returns the same LBA as its start.
    if (start != 0 && track == handle->TrackCount() + 1)
        return start;
    return handle->TrackPregapLBA(track);
}

int iso_track_is_audio(PS1::ISOReader *handle, int track)
{
    return handle && handle->TrackIsAudio(track) ? 1 : 0;
}

int iso_cdda_track_count(PS1::ISOReader *handle)
{
    // Added tracks replace the image's table in this view; the two are not merged.
    if (mod_cdda_active())
        return s_iso.mod->cdda_track_count();
    return iso_track_count(handle);
}

uint32_t iso_cdda_track_start_lba(PS1::ISOReader *handle, int track)
{
    if (mod_cdda_active())
        return s_iso.mod->cdda_track_start(track);
    return iso_track_start_lba(handle, track);
}

uint32_t iso_cdda_track_pregap_lba(PS1::ISOReader *handle, int track)
{
    // Added tracks have no pregap of their own, so the pregap position is the start.
    if (mod_cdda_active())
        return s_iso.mod->cdda_track_start(track);
    return iso_track_pregap_lba(handle, track);
}

int iso_cdda_track_is_audio(PS1::ISOReader *handle, int track)
{
    // Track 1 stands for the data track, so a count of 3 makes tracks 2 and 3 audio.
    if (mod_cdda_active())
        return track >= 2 && track <= s_iso.mod->cdda_track_count() ? 1 : 0;
    return iso_track_is_audio(handle, track);
}

uint32_t iso_cdda_sector_count(PS1::ISOReader *handle)
{
    // Track 0 asks the hook for the LBA just past the last added track, which serves as the end of
    // this view.
    if (mod_cdda_active())
        return s_iso.mod->cdda_track_start(0);
    return iso_sector_count(handle);
}

int iso_read_cdda_sector(PS1::ISOReader *handle, int lba, uint8_t *buffer, int capacity)
{
    if (!handle || !buffer || capacity < static_cast<int>(PS1::kRawSectorBytes))
        return 0;
    if (!mod_cdda_active())
        return iso_read_raw_sector(handle, lba, buffer, capacity);
    uint32_t disc_lba = 0;
    const int r = s_iso.mod->read_cdda_sector(static_cast<uint32_t>(lba), buffer, capacity, &disc_lba);
    if (r == 1)
        return 1;
    // The hook redirects this position to the disc. The read goes straight to the reader, so
    // neither extents nor sector patches apply, unlike the path without added tracks.
    if (r == 2)
        return handle->ReadRawSector(disc_lba, buffer) ? 1 : 0;
    return 0;
}

} // extern "C"
