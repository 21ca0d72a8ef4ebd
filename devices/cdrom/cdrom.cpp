// cdrom: least form of the drive registers until the controller lands in this file.
#include "devices/cdrom/cdrom.h"

namespace {

// Index/status register of an idle drive: parameter FIFO empty and not full.
constexpr uint32_t kIdleStatus = 0x18u;
constexpr uint32_t kCookedSectorWords = 2048 / 4;

} // namespace

uint32_t cdrom_read(uint32_t addr) { return addr == 0x1F801800u ? kIdleStatus : 0; }

void cdrom_write(uint32_t, uint32_t) {}

int cdrom_dma_ready() { return 0; }

uint32_t cdrom_dma_read() { return 0; }

uint32_t cdrom_dma_sector_word_count() { return kCookedSectorWords; }

int32_t cdrom_get_setloc_lba() { return 0; }

void cdrom_debug_snapshot(CdromDebugSnapshot *out)
{
    if (!out)
        return;
    *out = CdromDebugSnapshot{};
    out->sector_len = kCookedSectorWords * 4;
}

uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

void cdrom_advance(uint32_t) {}

int cdrom_load_in_progress() { return 0; }

void cdrom_notify_game_started() {}

// The idle drive reads nothing, so its speed has nothing to change.
void cdrom_set_game_speed(int) {}
