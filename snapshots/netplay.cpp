// netplay: compiled out; no session ever runs.
#include "snapshots/netplay.h"

#include "snapshots/netplay_rules.h"

// Answers each netplay and lobby call with a fixed neutral value or does nothing, so callers can
// run their usual sequence without a session. Starting a session and setting ready both return -1,
// and no call keeps session state.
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

// Hands over to the longer overload, passing neutral values for everything but the code. The text
// lives in one static buffer, so a later call overwrites the earlier message.
const char *netplay_start_failure_text(int code, const char **system_detail)
{
    static char text[256];
    if (system_detail)
        *system_detail = nullptr;
    netplay_start_failure_text(code, 0, nullptr, nullptr, 0, 0, nullptr, text, sizeof text);
    return text;
}

void psx_lobby_set_disc_fp(const char *) {}

void psx_lobby_clear_launch_pending() {}

void psx_lobby_disconnect() {}

int psx_lobby_set_ready(int) { return -1; }

void psx_netplay_finish_frame() {}
