// cdrom_port: the drive as the guest machine core reaches it.
#include "devices/cdrom/cdrom.h"

#include "runtime/core/machine.h"

namespace {

// The part of the drive's debug record a DMA history entry keeps.
void cdrom_dma_view(PsxCdromDmaView *out)
{
    CdromDebugSnapshot snap;
    cdrom_debug_snapshot(&snap);
    *out = PsxCdromDmaView{};
    out->fifo_pos = snap.fifo_pos;
    out->sector_len = snap.fifo_size;
    out->mode = snap.mode;
    out->has_data = uint8_t(snap.fifo_has_data ? 1 : 0);
    out->state = uint32_t(snap.status) | (snap.reading ? 0x100u : 0) | (snap.pending_active ? 0x200u : 0);
    out->lba = snap.last_lba;
}

const PsxCdromPort kPort = {
    cdrom_read,
    cdrom_write,
    cdrom_dma_ready,
    cdrom_dma_read,
    cdrom_dma_sector_word_count,
    cdrom_get_setloc_lba,
    cdrom_dma_view,
    cdrom_cycles_to_irq,
    cdrom_advance,
    cdrom_load_in_progress,
    cdrom_notify_game_started,
    cdrom_quiet,
};

} // namespace

const PsxCdromPort *cdrom_machine_port() { return &kPort; }
