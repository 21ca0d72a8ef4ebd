// mod_runtime_disc: the disc as the committed plan changes it. The drive's facade asks here on every
// sector read: guarded writes and overlays are laid over the sector (raw bytes, then the user data
// of a Mode 2 Form 1 sector), sectors that activation plugins appended after the image are served as
// one more data track, and added CD-DA tracks replace the image's audio layout. Host code reads files
// of that patched disc through its ISO9660 directory. Main thread only; nothing is allocated on the
// read path.
#include "mods/mod_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "devices/cdrom/disc_drive.h"
#include "devices/cdrom/iso_reader.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"

using namespace VelmorathV4;

namespace {

constexpr uint32_t kBodyBytes = 2336;      // a Mode 2 sector without sync and header
// The header time of a sector is its number plus 150, so the last one allowed, 449849, gives
// 449999, which is 99:59:74, the highest that two-digit minutes can carry.
constexpr uint32_t kExtentLimit = 449850;  // exclusive end: every address stays below 100:00:00
constexpr uint32_t kCddaLimit = 449849;
constexpr uint32_t kMaxAddedTracks = 98;   // track numbers 2..99
constexpr uint32_t kFileLimit = 737280000; // 360000 sectors of 2048 bytes

// Gates what the drive sees. mod_runtime_patch_committed_disc_sector does not ask it, so host code
// can read files of the patched disc before the drive's patches are enabled.
bool patches_on() { return state().disc_patches_enabled; }

const std::filesystem::path &effective_disc()
{
    const RuntimeMods &s = state();
    return s.effective_disc_path.empty() ? s.disc_path : s.effective_disc_path;
}

// Two decimal digits, one per nibble: 42 becomes 0x42. Holds for 0 to 99 only.
uint8_t bcd(uint32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

// One pass over one sector in one address space: raw offsets count 2352 bytes per sector, user
// offsets 2048. Raw sector 10 thus covers plan offsets 23520 up to 25872. Each guard is compared
// before the first write, so a failed guard leaves this pass's bytes as they came.
void patch_pass(uint32_t sector, bool raw, uint8_t *data, uint32_t length)
{
    RuntimeMods &s = state();
    const ModResolution &plan = s.plan;
    const uint64_t size = raw ? PS1::kRawSectorBytes : PS1::kUserSectorBytes;
    const ModPatchTarget target = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
    const uint64_t lo = uint64_t(sector) * size;
    const uint64_t hi = lo + std::min<uint64_t>(size, length);
    // Indexed by sector, so a read looks only at the plan entries listed for it instead of walking
    // the whole plan.
    const auto &writes = raw ? s.raw_write_sectors : s.user_write_sectors;
    const auto &overlays = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
    const auto listed = writes.find(sector);
    if (listed != writes.end()) {
        // The whole guarded range must lie in the bytes the caller handed over. With a short
        // buffer the write is skipped and its guard does not count as failed.
        const auto inside = [&](const ModResolution::Write &w) {
            return w.target == target && w.offset >= lo && w.offset + w.expected.size() <= hi;
        };
        for (const uint64_t i : listed->second) {
            const ModResolution::Write &w = plan.writes[i];
            if (!inside(w))
                continue;
            const uint64_t at = w.offset - lo;
            if (std::memcmp(data + at, w.expected.data(), w.expected.size()) == 0)
                continue;
            // Needs no bound: memcmp has just found a difference inside the guard.
            size_t k = 0;
            while (data[at + k] == w.expected[k])
                ++k;
            std::fprintf(stderr,
                         "velmorath: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                         "overlay disabled)\n",
                         plan.fingerprint.c_str(), sector, size_t(at + k));
            // Sticks: later patch calls return before any pass, so one mismatch turns off writes
            // and overlays for the sectors that follow too.
            s.disc_guard_failed = true;
            return;
        }
        // A second walk over the same list, started only once all guards have held. Merging it
        // with the first could leave a sector half patched.
        for (const uint64_t i : listed->second) {
            const ModResolution::Write &w = plan.writes[i];
            if (!inside(w))
                continue;
            const uint64_t at = w.offset - lo;
            if (w.fields.empty())
                std::memcpy(data + at, w.bytes.data(), w.bytes.size());
            for (const ModResolution::Write::Field &f : w.fields)
                std::memcpy(data + at + f.offset, f.bytes.data(), f.bytes.size());
        }
    }
    // Overlays carry no guard and go on after the writes, so they win where both touch a byte;
    // among overlays the later in the list wins.
    const auto covered = overlays.find(sector);
    if (covered == overlays.end())
        return;
    for (const uint64_t i : covered->second) {
        const ModResolution::Overlay &o = plan.overlays[i];
        if (o.target != target)
            continue;
        // Clips the payload to this sector. A user overlay of 3000 bytes at offset 5000 gives
        // sector 2 (4096 to 6144) its first 1144 bytes, at position 904, and sector 3 the other
        // 1856, at position 0.
        const uint64_t from = std::max(lo, o.offset);
        const uint64_t to = std::min(hi, o.offset + o.payload.size());
        if (from < to)
            std::memcpy(data + (from - lo), o.payload.data() + (from - o.offset), size_t(to - from));
    }
}

int hook_read_extent(uint32_t lba, int raw, uint8_t *buffer, int capacity)
{
    // A negative capacity becomes 0 and then fails the length check, instead of turning into a
    // huge unsigned one.
    return mod_runtime_read_disc_extent(lba, raw, buffer, capacity < 0 ? 0 : uint32_t(capacity));
}

void hook_patch_sector(uint32_t lba, int raw, uint8_t *sector, int length)
{
    mod_runtime_patch_disc_sector(lba, raw, sector, length < 0 ? 0 : uint32_t(length));
}

uint32_t hook_cdda_track_start(int track) { return mod_runtime_cdda_track_start(track); }

int hook_read_cdda_sector(uint32_t lba, uint8_t *buffer, int capacity, uint32_t *disc_lba)
{
    return mod_runtime_read_cdda_sector(lba, buffer, capacity < 0 ? 0 : uint32_t(capacity), disc_lba);
}

// Handed over by address in mod_runtime_enable_disc_patches, so it needs static lifetime. The
// small hook functions only adapt signed arguments to the unsigned ones used here.
const IsoModDiscHooks kDiscHooks = {mod_runtime_disc_extent_start, mod_runtime_disc_sector_count, hook_read_extent,
                                    hook_patch_sector,             mod_runtime_cdda_track_count,  hook_cdda_track_start,
                                    hook_read_cdda_sector};

// Appends one added CD-DA track; false when the layout is full or would pass its end.
bool append_audio_track(uint32_t count, uint32_t source_sector, const uint8_t *data, uint32_t &start)
{
    RuntimeMods &s = state();
    if (count == 0 || !s.appending_open || s.audio_tracks.size() >= kMaxAddedTracks)
        return false;
    // Tracks lie end to end without gaps: the first starts at 150, and after one of 3000 sectors
    // the next starts at 3150. The reader and the track-start query rely on this order.
    start = s.audio_tracks.empty() ? 150 : s.audio_tracks.back().start + s.audio_tracks.back().sector_count;
    // Summed in 64 bits, so a huge count cannot wrap round and pass the limit.
    if (uint64_t(start) + count > kCddaLimit)
        return false;
    s.audio_tracks.push_back({start, count, source_sector, data});
    return true;
}

// Two kinds of record. With a resource, the audio is a slice of that resource and source_track
// must be 0. Without one, a whole audio track of the effective disc is taken, and offset and
// sectors must be 0.
bool add_cdda_record(const PSXModCddaTrack &r, uint32_t &start, uint32_t &count)
{
    if (r.resource) {
        const uint8_t *media = nullptr;
        uint64_t size = 0;
        // The size is compared with the offset before the subtraction; the other way round, an
        // offset past the end would wrap to a large remainder.
        if (r.source_track != 0 || !psx_mod_current_resource_bytes(r.resource, &media, &size) || r.sectors < 1 ||
            size < r.offset || size - r.offset < uint64_t(r.sectors) * PS1::kRawSectorBytes)
            return false;
        count = r.sectors;
        // The track keeps a pointer into the resource's media, not a copy, so that media must stay
        // in place for as long as the track can be played.
        return append_audio_track(r.sectors, 0, media + r.offset, start);
    }
    if (r.offset != 0 || r.sectors != 0 || r.source_track < 1)
        return false;
    PS1::ISOReader reader;
    std::string why;
    const int track = int(r.source_track);
    if (!reader.Open(effective_disc().string(), why) || reader.TrackCount() < track || !reader.TrackIsAudio(track))
        return false;
    const uint32_t first = reader.TrackStartLBA(track);
    // A track ends where the pregap of the next one begins, or at the end of the disc for the
    // last. A start at 1000 with the next pregap at 4000 gives 3000 sectors.
    const uint32_t end = track < reader.TrackCount() ? reader.TrackPregapLBA(track + 1) : reader.GetSectorCount();
    if (end <= first)
        return false;
    count = end - first;
    return append_audio_track(count, first, nullptr, start);
}

// ---- the effective disc's files ----

bool effective_user_sector(PS1::ISOReader &reader, uint32_t sector, uint8_t *out)
{
    // Raw is tried first because raw writes can only be laid over a full sector. An image that
    // yields no raw sector falls back to its user data, where only the user pass applies.
    uint8_t raw[PS1::kRawSectorBytes];
    bool ok = false;
    if (reader.ReadRawSector(sector, raw)) {
        const uint8_t mode = raw[15];
        // Bit 0x20 of the submode byte marks Form 2, which has no 2048-byte user area; such a
        // sector counts as unreadable.
        if (mode == 1 || (mode == 2 && !(raw[18] & 0x20))) {
            mod_runtime_patch_committed_disc_sector(sector, true, raw, sizeof raw);
            std::memcpy(out, raw + (mode == 1 ? 16 : 24), PS1::kUserSectorBytes);
            // The raw call adds the user pass itself for Mode 2 Form 1 only, so Mode 1 needs it
            // here. Running it for both would check the guards against bytes already changed.
            if (mode == 1)
                mod_runtime_patch_committed_disc_sector(sector, false, out, PS1::kUserSectorBytes);
            ok = true;
        }
    } else if (reader.ReadSector(sector, out)) {
        mod_runtime_patch_committed_disc_sector(sector, false, out, PS1::kUserSectorBytes);
        ok = true;
    }
    // A failed guard makes the read fail, also for every later sector, so a file is never returned
    // as a mix of patched and stock data.
    return ok && !state().disc_guard_failed;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string upper(std::string text)
{
    for (char &c : text)
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return text;
}

// Walks the directory tree from the root, one path part at a time; first, size and dir describe
// the entry reached so far. An empty path or "/" ends at the root with dir true. After a false
// return the three hold no usable result.
bool find_effective_file(PS1::ISOReader &reader, const std::string &path, uint32_t &first, uint32_t &size, bool &dir)
{
    uint8_t sector[PS1::kUserSectorBytes];
    if (!effective_user_sector(reader, 16, sector) || sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0)
        return false;
    // The root's directory record starts at byte 156 of the volume descriptor; its extent lies 2
    // bytes in and its size 10 bytes in, each with the little-endian copy first.
    first = le32(sector + 158);
    size = le32(sector + 166);
    dir = true;
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = path.find_first_of("/\\", at);
        const std::string part = upper(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? path.size() : end + 1;
        // Leading, doubled and trailing separators give empty parts and are skipped.
        if (part.empty())
            continue;
        // The path goes on below something that is a file.
        if (!dir)
            return false;
        bool found = false;
        // Rounds up to whole sectors: 5000 bytes take 3. The sum is 64-bit because a size near the
        // 32-bit limit would wrap to a tiny count.
        const uint32_t sectors = uint32_t((uint64_t(size) + 2047) / 2048);
        for (uint32_t k = 0; k < sectors && !found; ++k) {
            if (!effective_user_sector(reader, first + k, sector))
                return false;
            for (uint32_t pos = 0; pos < PS1::kUserSectorBytes;) {
                const uint32_t length = sector[pos];
                // Records do not cross a sector boundary; a zero length means the rest of this
                // sector is padding, and the search goes on in the next.
                if (length == 0)
                    break;
                const uint32_t name_length = pos + 32 < PS1::kUserSectorBytes ? sector[pos + 32] : 0;
                // A record has 33 fixed bytes and a name of at least one. Checking this before the
                // name is read keeps a damaged directory from leading outside the buffer, and the
                // minimum length also ensures that pos advances.
                if (length < 34 || pos + length > PS1::kUserSectorBytes || 33 + name_length > length)
                    return false;
                std::string name(reinterpret_cast<const char *>(sector + pos + 33), name_length);
                // Drops the version suffix, so "MAIN.EXE;1" is found as "MAIN.EXE".
                if (const size_t semi = name.find(';'); semi != std::string::npos)
                    name.resize(semi);
                // Names of the single byte 0 or 1 are the directory itself and its parent, not
                // entries a path can name.
                const bool special = name_length == 1 && (sector[pos + 33] == 0 || sector[pos + 33] == 1);
                if (!special && upper(name) == part) {
                    // Changing first here is harmless to the sector loop: found ends it before
                    // another sector is computed from first.
                    first = le32(sector + pos + 2);
                    size = le32(sector + pos + 10);
                    dir = (sector[pos + 25] & 0x02) != 0;
                    found = true;
                    break;
                }
                pos += length;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

} // namespace

namespace VelmorathV4 {

void mod_runtime_patch_committed_disc_sector(uint32_t sector, bool raw, uint8_t *data, uint32_t length)
{
    const RuntimeMods &s = state();
    if (!s.initialized || length == 0 || !data || s.disc_guard_failed)
        return;
    patch_pass(sector, raw, data, length);
    // 2072 is the 24 bytes before the user data plus its 2048. The user pass runs second, so its
    // guards see what the raw pass wrote, and it is left out if the raw pass has just failed a
    // guard.
    if (raw && length >= 2072 && data[15] == 2 && !(data[18] & 0x20) && !s.disc_guard_failed)
        patch_pass(sector, false, data + 24, PS1::kUserSectorBytes);
}

// Returns the file in whole sectors, with size giving its true length: a 5000-byte file fills 6144
// bytes of out. A max_size of 0 leaves only the general limit. On failure out is empty, but
// first_sector and size may hold leftovers of the search.
bool mod_runtime_read_disc_file_sectors(const std::string &path, uint32_t max_size, std::vector<uint8_t> &out,
                                        uint32_t &first_sector, uint32_t &size, std::string *error)
{
    out.clear();
    first_sector = 0;
    size = 0;
    const auto fail = [&](const std::string &why) {
        out.clear();
        if (error)
            *error = path + ": " + why;
        return false;
    };
    try {
        if (effective_disc().empty())
            return fail("no disc mounted");
        PS1::ISOReader reader;
        std::string why;
        if (!reader.Open(effective_disc().string(), why))
            return fail("cannot open disc");
        bool dir = false;
        // A directory is reported as not found, and so is a guard failure met while the
        // directories are read.
        if (!find_effective_file(reader, path, first_sector, size, dir) || dir)
            return fail("not found on the disc");
        if (size == 0 || size > kFileLimit || (max_size != 0 && size > max_size))
            return fail("unsupported size " + std::to_string(size));
        const uint32_t sectors = uint32_t((uint64_t(size) + 2047) / 2048);
        out.assign(size_t(sectors) * PS1::kUserSectorBytes, 0);
        for (uint32_t k = 0; k < sectors; ++k)
            if (!effective_user_sector(reader, first_sector + k, out.data() + size_t(k) * PS1::kUserSectorBytes))
                return fail("unreadable sector " + std::to_string(first_sector + k));
        return true;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

} // namespace VelmorathV4

void mod_runtime_enable_disc_patches()
{
    state().disc_patches_enabled = true;
    iso_set_mod_hooks(&kDiscHooks);
}

void mod_runtime_patch_disc_sector(uint32_t sector, int raw, uint8_t *data, uint32_t length)
{
    if (patches_on())
        mod_runtime_patch_committed_disc_sector(sector, raw != 0, data, length);
}

uint32_t mod_runtime_disc_extent_start()
{
    const RuntimeMods &s = state();
    // 0 stands for no appended sectors; a real extent cannot start there, since an image of zero
    // sectors is refused when the first one is appended.
    return patches_on() && !s.disc_extents.empty() ? s.extent_start_sector : 0;
}

uint32_t mod_runtime_disc_sector_count(uint32_t stock)
{
    const RuntimeMods &s = state();
    if (!patches_on() || s.disc_extents.empty() || s.extent_start_sector == 0)
        return stock;
    const RuntimeMods::DiscExtent &last = s.disc_extents.back();
    // Extents are appended in rising order, so the last one's end is the end of all. The maximum
    // keeps the disc from shrinking below its stock count.
    return std::max(stock, last.first_sector + last.sector_count);
}

// Returns 1 when the sector was served, and 0 when it lies in no extent, patches are off or the
// buffer is too small.
int mod_runtime_read_disc_extent(uint32_t sector, int raw, uint8_t *out, uint32_t out_length)
{
    const RuntimeMods &s = state();
    if (!patches_on() || !out || out_length < (raw ? PS1::kRawSectorBytes : PS1::kUserSectorBytes))
        return 0;
    for (const RuntimeMods::DiscExtent &e : s.disc_extents) {
        if (sector < e.first_sector || sector - e.first_sector >= e.sector_count)
            continue;
        const uint8_t *body = e.sectors + size_t(sector - e.first_sector) * kBodyBytes;
        if (!raw) {
            // Skips the two copies of the 4-byte subheader in front of the user data.
            std::memcpy(out, body + 8, PS1::kUserSectorBytes);
            return 1;
        }
        static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        // The resource has no sync or header, so both are made here from the address. Sector 10000
        // becomes 10150, which is 02:15:25, stored as 0x02, 0x15, 0x25.
        const uint32_t n = sector + 150;
        std::memcpy(out, kSync, sizeof kSync);
        out[12] = bcd(n / 4500);
        out[13] = bcd((n / 75) % 60);
        out[14] = bcd(n % 75);
        out[15] = 2;
        std::memcpy(out + 16, body, kBodyBytes);
        return 1;
    }
    return 0;
}

int mod_runtime_cdda_track_count()
{
    const RuntimeMods &s = state();
    // One more than the added tracks, for data track 1. 0 means the image's own audio layout
    // stands.
    return patches_on() && !s.audio_tracks.empty() ? int(s.audio_tracks.size()) + 1 : 0;
}

uint32_t mod_runtime_cdda_track_start(int track)
{
    const RuntimeMods &s = state();
    if (!patches_on() || s.audio_tracks.empty())
        return 0;
    // Track 0 asks for the end of the layout: with tracks of 3000 sectors at 150 and 2000 at 3150
    // the answer is 5150. Added tracks count from 2; any other number gives 0.
    if (track == 0)
        return s.audio_tracks.back().start + s.audio_tracks.back().sector_count;
    if (track >= 2 && size_t(track - 2) < s.audio_tracks.size())
        return s.audio_tracks[size_t(track - 2)].start;
    return 0;
}

// Returns 1 when out holds the audio, 2 when the caller must read *source_sector from the disc
// itself (out is untouched), and 0 when no added track covers the sector.
int mod_runtime_read_cdda_sector(uint32_t sector, uint8_t *out, uint32_t out_length, uint32_t *source_sector)
{
    const RuntimeMods &s = state();
    if (!patches_on() || s.audio_tracks.empty() || !out || !source_sector || out_length < PS1::kRawSectorBytes)
        return 0;
    for (const RuntimeMods::AudioTrack &t : s.audio_tracks) {
        if (sector < t.start || sector - t.start >= t.sector_count)
            continue;
        if (t.data) {
            std::memcpy(out, t.data + size_t(sector - t.start) * PS1::kRawSectorBytes, PS1::kRawSectorBytes);
            return 1;
        }
        *source_sector = sector - t.start + t.source_sector;
        return 2;
    }
    return 0;
}

// Works only while current_plugin is set, and finds only resources of that plugin's own package
// and feature. The bytes stay the plan's; the caller gets a pointer to them.
int psx_mod_current_resource_bytes(const char *resource, const uint8_t **bytes, uint64_t *size)
{
    if (bytes)
        *bytes = nullptr;
    if (size)
        *size = 0;
    const RuntimeMods &s = state();
    if (!resource || !bytes || !size || !s.current_plugin || !s.initialized || !s.plan.ok)
        return 0;
    for (const ModResolution::Resource &r : s.plan.resources) {
        if (r.package != s.current_plugin->package || r.feature != s.current_plugin->feature || r.id != resource || !r.media)
            continue;
        *bytes = r.media->data();
        *size = r.media->size();
        return 1;
    }
    return 0;
}

// The first extent goes right behind the image and each later one right behind the last, so
// together they form one unbroken run. The sectors are not copied: the extent points into the
// resource's media.
int psx_mod_append_disc_extent(const char *resource, uint64_t offset, uint32_t sectors, uint32_t *first_sector)
{
    if (first_sector)
        *first_sector = 0;
    RuntimeMods &s = state();
    if (!first_sector || sectors == 0 || !s.appending_open)
        return 0;
    try {
        const uint8_t *media = nullptr;
        uint64_t size = 0;
        if (!psx_mod_current_resource_bytes(resource, &media, &size) || offset > size ||
            size - offset < uint64_t(sectors) * kBodyBytes)
            return 0;
        uint32_t start = 0;
        uint32_t extent_start = s.extent_start_sector;
        if (s.disc_extents.empty()) {
            PS1::ISOReader reader;
            std::string why;
            // The appended sectors need a track number of their own, and 99 is the highest.
            if (!reader.Open(effective_disc().string(), why) || reader.TrackCount() >= 99)
                return 0;
            start = reader.GetSectorCount();
            if (start == 0)
                return 0;
            extent_start = start;
        } else {
            start = s.disc_extents.back().first_sector + s.disc_extents.back().sector_count;
        }
        if (uint64_t(start) + sectors > kExtentLimit)
            return 0;
        const uint8_t *body = media + offset;
        // Also catches a wrong offset or a resource cut to another sector size, as the two copies
        // would then hardly line up.
        for (uint32_t k = 0; k < sectors; ++k)
            if (std::memcmp(body + size_t(k) * kBodyBytes, body + size_t(k) * kBodyBytes + 4, 4) != 0)
                return 0; // each subheader is carried twice
        // State changes only after every check. The start is stored after push_back, so an
        // exception there leaves the old value.
        s.disc_extents.push_back({start, sectors, body});
        s.extent_start_sector = extent_start;
        *first_sector = start;
        return 1;
    } catch (const std::exception &) {
        return 0;
    }
}

// All or nothing: if one record fails, the tracks added before it in this call are taken back and
// both result arrays are zero.
int psx_mod_append_cdda_tracks(const PSXModCddaTrack *tracks, uint32_t count, uint32_t *first_sectors,
                               uint32_t *sector_counts)
{
    RuntimeMods &s = state();
    if (count == 0 || count > kMaxAddedTracks || !first_sectors || !sector_counts)
        return 0;
    // Done only after count is known to be in range; with a bad count the arrays are not touched.
    std::fill(first_sectors, first_sectors + count, 0u);
    std::fill(sector_counts, sector_counts + count, 0u);
    if (!tracks || !s.appending_open || s.audio_tracks.size() + count > kMaxAddedTracks)
        return 0;
    const size_t before = s.audio_tracks.size();
    bool ok = true;
    try {
        for (uint32_t i = 0; i < count && ok; ++i)
            ok = add_cdda_record(tracks[i], first_sectors[i], sector_counts[i]);
    } catch (const std::exception &) {
        ok = false;
    }
    if (ok)
        return 1;
    // Cuts back to the length before this call, which keeps tracks from earlier calls.
    s.audio_tracks.resize(before);
    std::fill(first_sectors, first_sectors + count, 0u);
    std::fill(sector_counts, sector_counts + count, 0u);
    return 0;
}

int psx_mod_disc_file_extent(const char *path, uint32_t *first_sector, uint32_t *size)
{
    if (first_sector)
        *first_sector = 0;
    if (size)
        *size = 0;
    if (!path || !*path || !first_sector || !size || effective_disc().empty())
        return 0;
    PS1::ISOReader reader;
    std::string why;
    uint32_t first = 0, bytes = 0;
    bool dir = false;
    // Results go to locals first, so the caller's values stay 0 on every failure. Directories and
    // empty files count as failures.
    if (!reader.Open(effective_disc().string(), why) || !find_effective_file(reader, path, first, bytes, dir) || dir ||
        bytes == 0 || bytes > kFileLimit)
        return 0;
    *first_sector = first;
    *size = bytes;
    return 1;
}

// With a null buffer and a size of 0 it only reports the file's length, so a caller can ask first
// and allocate then. A buffer that is too small gives 0 and a size of 0, not a partial copy.
int psx_mod_read_disc_file(const char *path, void *buffer, uint32_t buffer_size, uint32_t *size)
{
    if (size)
        *size = 0;
    if (!path || !*path || !size || (!buffer && buffer_size != 0))
        return 0;
    std::vector<uint8_t> bytes;
    uint32_t first = 0, file_size = 0;
    if (!buffer) {
        if (!psx_mod_disc_file_extent(path, &first, &file_size))
            return 0;
        *size = file_size;
        return 1;
    }
    if (!mod_runtime_read_disc_file_sectors(path, 0, bytes, first, file_size, nullptr) || buffer_size < file_size)
        return 0;
    // Copies the true length, not the sector-rounded one that bytes holds, so the buffer needs no
    // room for padding.
    std::memcpy(buffer, bytes.data(), file_size);
    *size = file_size;
    return 1;
}
