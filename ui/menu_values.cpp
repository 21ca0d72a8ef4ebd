// menu_values: menu choice mappings.
#include "ui/menu_values.h"

int psx_texture_filter_from_ui(int index) { return index < 4 ? index : 0; }
