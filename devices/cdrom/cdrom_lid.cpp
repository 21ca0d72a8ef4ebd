// cdrom_lid: the multi-disc roster, disc swaps and the drive lid. A swap or a reinsert opens the
// lid: the drive reports it with INT5, refuses disc access for two seconds of guest time, then
// reports it closed so the guest rereads the disc.
#include "devices/cdrom/cdrom.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devices/cdrom/cdrom_internal.h"
#include "devices/cdrom/disc_drive.h"
#include "snapshots/savestate.h"

namespace {

constexpr int kRosterSlots = 8;
constexpr size_t kRosterPath = 1024;
constexpr uint64_t kBusyCycles = 16934400; // half a second

struct RosterState {
    char paths[kRosterSlots][kRosterPath]; // disc images, 1,023 characters at most
    int count;                             // 0..8
    int selected;                          // 1-based, 0 = none
    char last_error[512];                  // emptied at the start of every swap
};

RosterState s;

// The image at path, or a sibling with another extension when that one does not open.
PS1::ISOReader *open_with_siblings(const char *path)
{
    if (PS1::ISOReader *r = iso_open(path))
        return r;
    const std::string p(path);
    const size_t slash = p.find_last_of('/');
    const size_t dot = p.find_last_of('.');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_ext ? p.substr(0, dot) : p;
    const std::string ext = has_ext ? p.substr(dot) : std::string();
    if (stem.size() >= 1019)
        return nullptr;
    for (const char *candidate : {".cue", ".iso", ".bin", ".chd"}) {
        if (has_ext && ext == candidate)
            continue;
        if (PS1::ISOReader *r = iso_open((stem + candidate).c_str()))
            return r;
    }
    return nullptr;
}

// Stops the drive, shows the lid open and raises its interrupt when the flag is free.
void open_lid_on_current_disc()
{
    cd_stop_read_stream();
    cd_stop_cdda();
    cd_reset_xa();
    cd_audio_reset();
    cd.stat_reg = 0x11;
    cd_open_lid();
    trace_cdrom(79, 0, int32_t(kCdLidOpenCycles), 0);
}

} // namespace

void cd_roster_reset() { s = RosterState{}; }

void cd_open_lid()
{
    cd.lid_close_due = cd_now() + kCdLidOpenCycles;
    cd.lid_open = 1;
    cd.shell_latch = 1;
    cd.lid_irq_pending = 1;
    cd.dataready_pending = 0;
    cd.dataready_due = 0;
    cd_present_lid_open_irq_if_ready();
}

void cd_present_lid_open_irq_if_ready()
{
    if (!cd.lid_irq_pending || cd.irq_flag != 0)
        return;
    cd.stat_reg = 0x11;
    const uint8_t r[2] = {0x11, 0x08};
    cd_respond(r, 2);
    cd.lid_irq_pending = 0;
    cd_set_irq_async(kInt5);
}

void cd_lid_step()
{
    cd_present_lid_open_irq_if_ready();
    if (cd.lid_irq_pending || !cd.lid_open || cd_now() < cd.lid_close_due)
        return;
    cd.lid_open = 0;
    cd.lid_close_due = 0;
    cd.stat_reg = uint8_t((cd.stat_reg & 0x0E) | kStatShellOpen | (cd.iso ? kStatMotor : 0));
    trace_cdrom(119, 0, cd.iso ? 1 : 0, 0);
}

void cdrom_disc_roster_set(const char *const *paths, int count, int selected)
{
    s.count = 0;
    s.selected = 0;
    if (!paths || count <= 0)
        return;
    const int take = count < kRosterSlots ? count : kRosterSlots;
    for (int i = 0; i < take; ++i) {
        const char *p = paths[i];
        if (!p || std::strlen(p) >= kRosterPath)
            continue;
        std::memcpy(s.paths[s.count], p, std::strlen(p) + 1);
        s.count++;
    }
    if (selected >= 1 && selected <= s.count)
        s.selected = selected;
}

int cdrom_disc_roster_count() { return s.count; }

const char *cdrom_disc_roster_path(int n) { return n >= 1 && n <= s.count ? s.paths[n - 1] : nullptr; }

int cdrom_disc_selected() { return s.selected; }

const char *cdrom_disc_last_error() { return s.last_error; }

int cdrom_disc_busy()
{
    if (cd.pending_active || cd.reading)
        return 1;
    return cd.any_command && cd_now() - cd.last_command_cycle < kBusyCycles ? 1 : 0;
}

int cdrom_disc_select(int n)
{
    s.last_error[0] = 0;
    if (n < 1 || n > s.count || !s.paths[n - 1][0]) {
        std::snprintf(s.last_error, sizeof s.last_error, "no such disc in the roster");
        return 0;
    }
    const char *path = s.paths[n - 1];
    PS1::ISOReader *reader = open_with_siblings(path);
    if (!reader) {
        std::snprintf(s.last_error, sizeof s.last_error, "cannot open %s", path);
        std::fprintf(stderr, "velmorath: disc %d swap failed: cannot open %s\n", n, path);
        return 0;
    }
    open_lid_on_current_disc();
    iso_close(cd.iso);
    cd_mount(reader);
    cd_clear_sector_state();
    cd.last_lba = -1;
    cd.last_size = 0;
    cd.setloc_lba = -1;
    cd_accel_drop_route();
    s.selected = n;
    savestate_set_disc_scope(s.count >= 2 ? n : 0);
    trace_cdrom(77, n, 1, 0);
    return 1;
}

void debug_force_cd_reinsert() { open_lid_on_current_disc(); }
