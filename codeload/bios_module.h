// bios_module: native BIOS modules. Placeholder: no module can be loaded yet.
#pragma once

// Loads the module at path and registers its backend; 0 = not loaded.
int psx_bios_module_load(const char *module_path);
