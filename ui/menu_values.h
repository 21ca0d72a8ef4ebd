// menu_values: how the in-game menus' choices map onto display settings. A placeholder until the
// shortcut menu exists: only the mapping the display settings need. Any thread.
#pragma once

// The menu's texture-filter index as a filter: indexes 4 and above are not filters and give 0.
int psx_texture_filter_from_ui(int index);
