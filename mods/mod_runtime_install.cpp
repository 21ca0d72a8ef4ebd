// mod_runtime_install: the last step of a commit. A resolved plan becomes the session's plan only
// once it holds against the real media: every overlay's stock range hashes to its declared digest,
// the derived disc's patch to its own and the derived image is built or taken from the cache. Then
// the selections are saved, the plan replaces the committed one and the per-sector indexes of the
// disc hooks are rebuilt. Any failure leaves the committed plan as it was. Committing thread only.
#include "mods/mod_runtime_state.h"
#include "mods/mod_session.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "devices/cdrom/iso_reader.h"
#include "platform/launch_timing.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

constexpr uint64_t kChunk = 2048; // at most one user sector is held at a time

// SHA-256 of the stock CHD's bytes under the overlay's range, read sector by sector.
bool hash_chd_range(const ModResolution::Overlay &o, PsxSha256Ctx &ctx)
{
    // The hash covers as many bytes as the overlay's payload holds, starting at its offset. An
    // empty payload skips the loop and adds nothing to the digest.
    RuntimeMods &s = state();
    PS1::ISOReader reader;
    std::string why;
    if (!reader.Open(s.disc_path.string(), why)) {
        s.error = "cannot open stock CHD range: " + s.disc_path.string();
        return false;
    }
    // The target decides what the offset counts: bytes of whole raw sectors for disc_raw, bytes of
    // user data alone for disc_user. The sector size and the read call below must follow the same
    // choice.
    const bool raw = o.target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? PS1::kRawSectorBytes : PS1::kUserSectorBytes;
    uint8_t sector[PS1::kRawSectorBytes];
    uint64_t position = o.offset;
    uint64_t remaining = o.payload.size();
    while (remaining > 0) {
        // A disc_user offset of 5000 with 2048-byte sectors gives lba 2 and start 904, so the
        // first pass takes at most 1144 bytes and later passes begin at a sector's start.
        const uint64_t lba = position / size;
        const uint64_t start = position % size;
        if (lba >= reader.GetSectorCount()) {
            s.error = "overlay expected range exceeds stock CHD";
            return false;
        }
        const bool read = raw ? reader.ReadRawSector(uint32_t(lba), sector) : reader.ReadSector(uint32_t(lba), sector);
        if (!read) {
            s.error = "cannot decode stock CHD overlay range";
            return false;
        }
        const uint64_t take = std::min(size - start, remaining);
        psx_sha256_update(&ctx, sector + start, size_t(take));
        position += take;
        remaining -= take;
    }
    return true;
}

// The same over the image file, a disc_user range on a raw image mapped into its sectors' user data.
bool hash_file_range(const ModResolution::Overlay &o, PsxSha256Ctx &ctx)
{
    RuntimeMods &s = state();
    const fs::path file = raw_image_path();
    if (file.empty())
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        s.error = "cannot open stock image range: " + file.string();
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // tellg reports failure as -1, which would become an enormous size once converted to unsigned,
    // so it is refused first.
    if (!in || end < 0) {
        s.error = "cannot size stock image: " + file.string();
        return false;
    }
    const uint64_t file_size = uint64_t(end);
    bool raw_sectors = false;
    const bool user = o.target == ModPatchTarget::disc_user;
    // Only disc_user needs the sector layout. A disc_raw offset is already a file offset, and so
    // is a disc_user offset when the image holds bare user sectors.
    if (user && !PS1::ISOReader::FirstFileIsRaw(s.disc_path.string(), &raw_sectors)) {
        s.error = "cannot determine stock image sector geometry: " + s.disc_path.string();
        return false;
    }
    uint8_t chunk[kChunk];
    uint64_t position = o.offset;
    uint64_t remaining = o.payload.size();
    while (remaining > 0) {
        uint64_t take = std::min(kChunk, remaining);
        uint64_t at = position;
        if (user && raw_sectors) {
            // User data of neighbouring sectors is not adjacent in a raw image, so a read stops at
            // the 2048-byte boundary. Without this cap the hash would take in the bytes between
            // sectors.
            take = std::min(kChunk - (position & 0x7FF), remaining);
            // Skips the whole raw sectors before the position, then the 24 bytes ahead of the user
            // data. With 2352-byte sectors, position 5000 becomes 904 + 2 * 2352 + 24 = 5632.
            at = (position & 0x7FF) + (position >> 11) * PS1::kRawSectorBytes + 24;
        }
        // The first test keeps the subtraction from wrapping below zero, and subtracting rather
        // than adding take to at avoids overflow near the top of the range.
        if (at > file_size || file_size - at < take) {
            s.error = "overlay expected range exceeds stock image";
            return false;
        }
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char *>(chunk), std::streamsize(take))) {
            s.error = "cannot read stock image overlay range";
            return false;
        }
        psx_sha256_update(&ctx, chunk, size_t(take));
        // Advances in the overlay's own units, not in file bytes; the file offset is worked out
        // afresh on each pass.
        position += take;
        remaining -= take;
    }
    return true;
}

// Hashes the stock bytes, not the payload. The error is cleared first, so text left from an
// earlier commit cannot pass for this one's, and a failed read keeps its own message instead of
// the checksum one.
bool verify_overlay(const ModResolution::Overlay &o)
{
    RuntimeMods &s = state();
    s.error.clear();
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    const bool read = lowercase_extension(s.disc_path) == ".chd" ? hash_chd_range(o, ctx) : hash_file_range(o, ctx);
    if (!read)
        return false;
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    if (hex_digest(digest) == o.expected_sha256)
        return true;
    s.error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
    return false;
}

// Overlays that declare no digest are passed over. The first failure ends the walk and leaves its
// package in failed_package.
bool verify_overlays(const ModResolution &plan)
{
    RuntimeMods &s = state();
    for (const ModResolution::Overlay &o : plan.overlays) {
        if (o.expected_sha256.empty())
            continue;
        if (!verify_overlay(o)) {
            s.failed_package = o.package;
            return false;
        }
    }
    return true;
}

// The derived disc to mount (empty when the plan derives none); false with error.
bool provide_derived_disc(const ModResolution &plan, fs::path &derived)
{
    RuntimeMods &s = state();
    derived.clear();
    if (plan.derived_discs.empty())
        return true;
    const ModResolution::DerivedDisc &disc = plan.derived_discs.front();
    // The patch is hashed before the cache is consulted, so a missing or altered patch file
    // refuses the plan even when a built image is already there.
    std::string digest;
    if (!sha256_file(disc.patch, digest, nullptr) || digest != disc.patch_sha256) {
        s.error = disc.package + ": derived-disc patch checksum failed";
        s.failed_package = disc.package;
        return false;
    }
    const fs::path cache = s.manager.root / "cache";
    const fs::path cached = cache / (plan.fingerprint + ".bin");
    // The fingerprint names exactly one plan; an image that is as its stamp says is not hashed again
    // at every start.
    if (cached_disc_matches(cached, disc)) {
        derived = cached;
        return true;
    }
    std::error_code ec;
    // The error code is tested rather than the return value, which is also false when the
    // directory already exists.
    fs::create_directories(cache, ec);
    if (ec) {
        s.error = "cannot create derived-disc cache: " + ec.message();
        return false;
    }
    derived = build_derived_disc(disc, plan.fingerprint);
    if (derived.empty()) {
        s.failed_package = disc.package;
        return false;
    }
    return true;
}

// The lists hold positions in s.plan's writes and overlays, so this must run after the new plan is
// in place and again whenever it is replaced. Within a sector they keep plan order.
void index_sectors(RuntimeMods &s)
{
    s.raw_write_sectors.clear();
    s.user_write_sectors.clear();
    s.raw_overlay_sectors.clear();
    s.user_overlay_sectors.clear();
    const ModResolution &plan = s.plan;
    for (uint64_t i = 0; i < plan.writes.size(); ++i) {
        const ModResolution::Write &w = plan.writes[i];
        // A write is filed by the sector its offset falls in, and writes to other targets are left
        // out.
        if (w.target == ModPatchTarget::disc_raw)
            s.raw_write_sectors[uint32_t(w.offset / PS1::kRawSectorBytes)].push_back(i);
        else if (w.target == ModPatchTarget::disc_user)
            s.user_write_sectors[uint32_t(w.offset / PS1::kUserSectorBytes)].push_back(i);
    }
    for (uint64_t i = 0; i < plan.overlays.size(); ++i) {
        const ModResolution::Overlay &o = plan.overlays[i];
        // With no bytes there is no last byte: at offset 0 the subtraction below would wrap to a
        // huge sector number.
        if (o.payload.empty())
            continue;
        const bool raw = o.target == ModPatchTarget::disc_raw;
        const uint64_t size = raw ? PS1::kRawSectorBytes : PS1::kUserSectorBytes;
        RuntimeMods::SectorIndex &index = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
        // An overlay is filed under every sector it touches. For disc_user, offset 2000 with 100
        // bytes ends at byte 2099, so it appears under sectors 0 and 1.
        const uint64_t last = (o.offset + o.payload.size() - 1) / size;
        for (uint64_t sector = o.offset / size; sector <= last; ++sector)
            index[uint32_t(sector)].push_back(i);
    }
}

} // namespace

bool install_plan(ModResolution plan, bool save_selections, bool verify_netplay, std::string *error)
{
    RuntimeMods &s = state();
    s.failed_package.clear();
    // Copies s.error to the caller if one asked for it, so each failing step has to set s.error
    // before this runs.
    const auto failed = [&]() {
        if (error)
            *error = s.error;
        return false;
    };
    // Kept even when the plan is refused below, unlike s.plan; it has to be a copy because the
    // plan itself is moved later.
    s.last_plan = plan;
    for (const ModResolution::ImplicitFeature &f : plan.implicit_features)
        std::printf("velmorath: mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package.c_str(),
                    f.feature.c_str(), f.required_by_package.c_str(), f.required_by_feature.c_str());
    if (!plan.ok) {
        s.error.clear();
        for (size_t i = 0; i < plan.errors.size(); ++i)
            s.error += (i ? "\n" : "") + plan.errors[i];
        return failed();
    }
    if (verify_netplay) {
        for (const ModResolution::Resource &r : plan.resources) {
            // Checks only that a digest of 64 characters, the hex length of SHA-256, is declared;
            // nothing is hashed here.
            if (!r.media || r.sha256.size() != 64) {
                s.error = r.package + "/" + r.feature + ": netplay requires a verified size and SHA-256 for resource " + r.id;
                s.failed_package = r.package;
                return failed();
            }
        }
        if (!mod_runtime_verify_session_plan_fp(&s.error))
            return failed();
    }
    {
        HostLaunchTimingScope scope(overlay_verify, nullptr, nullptr);
        if (!verify_overlays(plan))
            return failed();
        // Reached only on success, since the failing path returns before it. The enclosing block
        // ends the scope here, so each step is timed on its own.
        scope.record().ok = 1;
    }
    // Held locally until every check has passed, so a failure leaves effective_disc_path
    // untouched.
    fs::path derived;
    {
        HostLaunchTimingScope scope(derived_disc, nullptr, nullptr);
        if (!provide_derived_disc(plan, derived))
            return failed();
        scope.record().ok = 1;
    }
    if (!preparation_continues(1.0f, "Content ready", &s.error))
        return failed();
    // Saving comes last among the steps that can fail, so selections whose plan was refused are
    // not written.
    if (save_selections) {
        HostLaunchTimingScope scope(save_state, nullptr, nullptr);
        if (!s.manager.save_state(&s.error))
            return failed();
        scope.record().ok = 1;
    }
    // Nothing below can fail.
    clear_function_entry_hooks();
    s.disc_extents.clear();
    s.audio_tracks.clear();
    s.extent_start_sector = 0;
    // The hook tables point into the old plan's plugins, which is why they were emptied before
    // this assignment. From here on the parameter is moved from, and only s.plan may be read.
    s.plan = std::move(plan);
    s.live_option_values.clear();
    {
        HostLaunchTimingScope scope(build_disc_index, nullptr, nullptr);
        index_sectors(s);
        scope.record().ok = 1;
    }
    // Empty when the plan derives no disc, which also drops the path left by the previous plan.
    s.effective_disc_path = derived;
    s.first_dispatch_done = false;
    mod_runtime_reset_rejection();
    s.error.clear();
    return true;
}

} // namespace VelmorathV4
