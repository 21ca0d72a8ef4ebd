// netplay_frame: the netplay operations a host frame calls around its present. Netplay is compiled
// out of this build: each operation reports no session, no resimulation and nothing held.
#pragma once

// 1 while netplay resimulates frames after a rollback.
int psx_netplay_is_resimulating();
// Frames of catch-up the session may skip presenting.
int psx_netplay_catchup_budget();
void psx_netplay_catchup_consume_frame();
// 1 while the rollback tip holds the last presented frame.
int psx_netplay_rb_tip_holding();
void psx_netplay_rb_flush_resume();
