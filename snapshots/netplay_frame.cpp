// netplay_frame: compiled-out netplay, as every ordinary launch sees it.
#include "snapshots/netplay_frame.h"

int psx_netplay_is_resimulating() { return 0; }

int psx_netplay_catchup_budget() { return 0; }

void psx_netplay_catchup_consume_frame() {}

int psx_netplay_rb_tip_holding() { return 0; }

void psx_netplay_rb_flush_resume() {}
