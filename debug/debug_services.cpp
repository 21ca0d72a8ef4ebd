// debug_services: the debug server's services whose recorders and commands are not built yet, in
// their inert form: nothing is recorded or armed, no input is injected. Main thread.
#include "debug/debug_server.h"

void debug_server_wait_if_paused() {}

int card_data_writes_check(uint32_t, uint32_t, uint8_t) { return 0; }

void card_read_summary_record(int32_t, uint8_t, uint16_t, uint8_t, int32_t, const uint8_t *) {}

void card_data_writes_arm(uint8_t, int32_t, int32_t, int32_t) {}

bool debug_server_get_host_pad(PsxNetPad *) { return false; }

int32_t debug_server_get_input_override() { return -1; }

int32_t debug_server_get_input_override_port2() { return -1; }

int32_t debug_server_turbo_enabled() { return 0; }

int debug_server_get_host_pad(uint16_t *, uint8_t *, uint8_t *, uint8_t *) { return 0; }

int debug_server_get_axis_override(uint8_t *) { return 0; }

int32_t debug_server_get_pad_type_override() { return -1; }

int32_t debug_server_get_pad_connected_override(int) { return -1; }
