// debug_services: the debug server's services that stay inert in this build: nothing pauses the
// emulator, and netplay (compiled out) takes no pad from the server. Main thread.
#include "debug/debug_server.h"

void debug_server_wait_if_paused() {}

bool debug_server_get_host_pad(PsxNetPad *) { return false; }

