// bios_module: placeholder; module loading is not built yet.
#include "codeload/bios_module.h"

int psx_bios_module_load(const char *) { return 0; }
