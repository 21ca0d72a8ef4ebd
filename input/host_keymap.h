// host_keymap: the front end's own hotkeys (fullscreen, fast forward, volume, overlays, rewind,
// savestate menu, scanlines, capture mark, shortcut menu) bound to keyboard chords from the KeyMap
// section of config.ini, with the defaults for actions the file leaves alone. Loaded once at
// start-up on the main thread, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// Action numbers.
enum HostKeyAction : int {
    kHostKeyFullscreen = 0,
    kHostKeyTurbo = 1,
    kHostKeyVolumeUp = 2,
    kHostKeyVolumeDown = 3,
    kHostKeyDisplayPerf = 4,
    kHostKeyRewind = 5,
    kHostKeySaveStateMenu = 6,
    kHostKeyScanlines = 7,
    kHostKeyTurboToggle = 8,
    kHostKeyCaptureMark = 9,
    kHostKeyShortcutMenu = 10,
};
constexpr int kHostKeyActions = 11;

// Clears every action, reads the INI file when path opens (null: none), then gives each action
// that has no chord and was not named in the file its default chords.
void host_keymap_load(const char *path);
// A key event matches an action's chord: same keycode (or, for a positive scancode, the same
// scancode) and the same modifier classes (Ctrl, Alt, Shift; other modifier bits are ignored).
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, uint32_t modifiers);
// The same by keycode only.
int host_keymap_match(int action, int32_t keycode, uint32_t modifiers);
// Whether a chord is held in a 512-entry keyboard state with these modifiers; 0 for a null state.
int host_keymap_down(int action, const uint8_t *keys, uint32_t modifiers);
// A short upper-case label of the action's first chord ("" when none), cut to size; returns
// buffer, or a constant empty text for a null buffer or size 0.
const char *host_keymap_label(int action, char *buffer, size_t size);
