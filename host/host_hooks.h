// host_hooks: process-wide hooks through which the host frame, the in-game menus, the presenters
// and the debug server cooperate without knowing each other: the host pause stack, the overlay
// draw callback, the input sink, the UI-capture flag, command-line quoting, the self-relaunch and
// the (never used) menu-provider registration. Main thread, except the overlay draw callback,
// which presenting threads call (see psx_host_overlay_draw).
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;
struct SDL_Window;
struct PsxMenuHostCallbacks;

// An outside in-game menu provider's operations; no provider exists in this program.
struct PsxMenuProvider {
    uint32_t version; // must be 1
    const char *name; // for the log; "provider" when null
    void *user_data;  // passed first to every operation
    int (*attach)(void *user_data, SDL_Window *window, void *gl_context, const PsxMenuHostCallbacks *host);
    int (*handle_input)(void *user_data, const SDL_Event *event); // non-zero when consumed
    int (*is_open)(void *user_data);
    void (*set_open)(void *user_data, int open);
    void (*draw)(void *user_data, int width, int height);
    void (*session_end)(void *user_data);
};

// Disc operations for a menu provider; discs are numbered from 1.
struct PsxMenuDiscOps {
    int (*count)(void);
    int (*mounted)(void);
    const char *(*path)(int n);
    int (*insert)(int n);
};

extern "C" {

// ---- Pause stack (at most 8 reasons; a reason text must stay alive while it is stacked) ----
// 0 when the refuse probe refuses or 8 reasons are stacked; else stacks reason (null as "host").
int psx_host_pause_push(const char *reason);
// Removes the newest reason; nothing when empty.
void psx_host_pause_pop(void);
int psx_host_pause_depth(void);
// The newest reason, null when empty.
const char *psx_host_pause_reason(void);
// A probe that returns non-zero to refuse a pause (given the reason as passed); null removes it.
void psx_host_pause_set_refuse_probe(int (*probe)(const char *reason));

// ---- Overlay draw callback, run by whichever thread presents ----
// Registers, replaces or (null) clears the callback. Waits until no draw holds the old one,
// except when called from inside the callback itself (the old record is then kept). A failed
// allocation leaves the previous callback registered.
void psx_host_overlay_set_draw_cb(void (*cb)(int width, int height, void *user), void *user);
int psx_host_overlay_has_draw(void);
// Runs the callback; nothing for a width or height below 1.
void psx_host_overlay_draw(int width, int height);

// ---- Input sink and UI capture ----
void psx_host_set_input_sink(int (*sink)(const SDL_Event *event, void *context), void *context);
// 1 when a sink exists, event is not null and the sink consumed it.
int psx_host_input_sink_dispatch(const SDL_Event *event);
void psx_host_set_ui_capture(int on);
int psx_host_ui_capture_active(void);

// ---- Command-line quoting (the inverse of the Microsoft C runtime's parsing) ----
// Length of arg's quoted form (null = empty); writes it into dst like a bounded formatted print
// (truncated, NUL-terminated when cap > 0); nothing is written when dst is null.
size_t psx_win_cmdline_quote(const char *arg, char *dst, size_t cap);
// A new heap text (free() it) of all quoted arguments separated by single blanks; "" for argc <= 0;
// null when memory runs out.
char *psx_win_cmdline_join(int argc, const char *const *argv);

// ---- Self-relaunch ----
// Replaces this process by a new instance of the executable with the process's own arguments
// (argv, when those cannot be read), after flushing the output streams and running the flush
// hooks; no descriptor beyond 0..2 stays open across the exec. Returns only when that was
// impossible, and the program then goes on.
void psx_relaunch_self(int argc, const char *const *argv);
// Registers a function that saves state a relaunch must not lose (memory cards, game options);
// at most 8, later ones ignored. Run in registration order.
void psx_relaunch_add_flush_hook(void (*fn)(void));

// ---- Menu provider and its disc operations (never registered in this program) ----
// 0 for a table whose version is not 1 (nothing changes); else registers it (null clears), 1.
int psx_menu_set_provider(const PsxMenuProvider *provider);
const PsxMenuProvider *psx_menu_provider(void);
void psx_menu_set_disc_ops(const PsxMenuDiscOps *ops);
const PsxMenuDiscOps *psx_menu_disc_ops(void);

} // extern "C"

// ---- Quitting (window close, the menus' quit) ----
// Registers how the run ends in order (start-up: exit trace, runtime shutdown, window release);
// null removes it. The handler does not return while the guest runs.
void psx_host_set_quit_handler(void (*handler)(const char *origin, int status));
// Asks the run to end with status, origin naming why (a literal that lives for the run). Without a
// handler, or when it returns (no guest running: tests), the request is only remembered and the
// caller unwinds to the host frame.
void psx_host_request_quit(const char *origin, int status);
// The origin of the remembered request, null when none.
const char *psx_host_quit_origin();
int psx_host_quit_status();

// Back to the empty state (no reason, probe, callback, sink, provider, quit request; capture 0). For
// tests.
void psx_host_hooks_reset();
