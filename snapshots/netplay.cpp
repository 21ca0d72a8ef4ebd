// netplay: compiled out; no session ever runs.
#include "snapshots/netplay.h"

int psx_netplay_active() { return 0; }

void psx_netplay_poll_snap(CPUState *, uint32_t) {}

int psx_netplay_rb_recover_null_pc(CPUState *, uint32_t *) { return 0; }

int psx_netplay_local_view() { return 0; }

int psx_netplay_cd_bisect_active() { return 0; }

uint32_t psx_netplay_sim_tick() { return 0; }

int psx_netplay_is_resimulating() { return 0; }

int psx_netplay_catchup_budget() { return 0; }

void psx_netplay_catchup_consume_frame() {}

int psx_netplay_rb_tip_holding() { return 0; }

void psx_netplay_rb_flush_resume() {}

int psx_netplay_local_port() { return -1; }

int psx_netplay_start(const PsxNetplayConfig *) { return -1; }

void psx_netplay_shutdown() {}

void psx_netplay_cold_reset() {}

void psx_netplay_bind_cpu(CPUState *) {}

void psx_netplay_bind_guest_saves() {}

const char *netplay_start_failure_text(int, const char **system_detail)
{
    if (system_detail)
        *system_detail = nullptr;
    return "This build has no netplay: it was built without the netplay library.";
}

const char *netplay_exit_reason_text(const char *reason) { return reason ? reason : ""; }

void psx_lobby_set_disc_fp(const char *) {}

void psx_lobby_clear_launch_pending() {}

void psx_lobby_disconnect() {}

int psx_lobby_set_ready(int) { return -1; }

void psx_netplay_finish_frame() {}
