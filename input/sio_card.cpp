// sio_card: the memory-card side of SIO0. A placeholder until the card protocol exists: no slot
// holds a card, so the 0x81 presence probe goes unanswered and the BIOS sees empty slots. The
// contexts it keeps are the real ones the port parks and restores between selections.
#include "input/sio_internal.h"

void mc_process_byte(uint8_t)
{
    g_sio.mc.state = 0;
    g_sio.mc_slot = g_sio.selected_slot;
    g_sio.rx_data = 0xFF;
    g_sio.stat |= kSioStatAnswered;
}
