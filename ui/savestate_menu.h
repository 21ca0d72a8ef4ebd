// savestate_menu: the save-state menu's picture: three of the twelve slots at a time as cards with
// their thumbnail and the time they were saved, handed to the presenters by the overlay image
// protocol (see shortcut_menu_model.h). The menu logic opens it, moves the slot and does the loads and
// saves. Drawn with the UI kit, or with the 8x8 font when the kit's fonts are missing. Main thread.
#pragma once

#include <cstdint>

// Stores the open flag and the slot (clamped to 0..11); a change makes the image stale.
void psx_savestate_menu_set_state(int open, int slot);
int psx_savestate_menu_is_open();
int psx_savestate_menu_slot();
// Slot files changed (a save): dates and thumbnails are read again at the next image.
void psx_savestate_menu_note_slots_changed();
int psx_savestate_menu_needs_present();
// Overlay image protocol: viewport at least 320 x 240; the image is 640 x 480 until one is given and
// always 640 x 480 without fonts.
void psx_savestate_menu_set_viewport(int w, int h);
int psx_savestate_menu_overlay_image(const uint32_t **pixels, int *w, int *h);
// How many times the image was drawn (tests).
uint32_t psx_savestate_menu_draw_count();
// Closed, slot 0, no viewport, image freed (tests).
void savestate_menu_reset();
