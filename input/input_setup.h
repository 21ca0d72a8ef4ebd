// input_setup: the pad settings start-up hands over: multitap, legacy pad configuration and JogCon
// force feedback. Placeholder: kept for the input subsystem to come. Main thread only.
#pragma once

// The multitap port switch (does nothing in this build).
void sio_set_multitap_port(int port2);
// Multitap analog compatibility, 0 or 1.
void sio_set_multitap_analog(int on);
// The legacy pad configuration behaviour, 0 or 1.
void sio_set_legacy_cfg(int on);
// Experimental JogCon force feedback for the players.
void psx_jogcon_ffb_set_player_enabled(int on);
