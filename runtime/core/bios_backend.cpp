// bios_backend: storage of the active image record (zero until a backend is activated).
#include "runtime/core/bios_backend.h"

PsxBiosImage psx_bios_image = {};
