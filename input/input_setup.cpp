// input_setup: placeholder switches until the pads and host input land.
#include "input/input_setup.h"

namespace {

struct InputSetup {
    int multitap_analog = 1; // multitap analog compatibility
    int legacy_cfg = 0;      // legacy pad configuration
    int jogcon_ffb = 0;      // JogCon force feedback for the players
};

InputSetup s;

} // namespace

void sio_set_multitap_port(int) {}

void sio_set_multitap_analog(int on) { s.multitap_analog = on ? 1 : 0; }

void sio_set_legacy_cfg(int on) { s.legacy_cfg = on ? 1 : 0; }

void psx_jogcon_ffb_set_player_enabled(int on) { s.jogcon_ffb = on ? 1 : 0; }
