// dynres: dynamic resolution of the OpenGL renderer's internal scale. A placeholder until the
// governors exist: set-up finds no renderer that can step, so dynamic resolution stays off.
// Main thread only.
#pragma once

// (Re)configures dynamic resolution from the display values; leaves it off when the renderer
// allows no range of scales.
void dynres_setup();
// Dynamic resolution is switched on.
int dynres_enabled();
void dynres_set_enabled(int on);
