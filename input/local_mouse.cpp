// local_mouse: the local mouse policy: capture on a left click, motion events to the mod, the
// hold control, Escape, staleness and host conditions, and the per-frame right stick. Owns the
// installed policy's copy, the host's view and the capture state. Main thread only.
#include "input/local_mouse.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>

#include "input/keybinds.h"

namespace {

// 250 ms in nanoseconds; update() also treats a longer pause between two updates as a gap that
// ends or suspends a capture.
constexpr uint64_t kStaleNs = 250000000; // an event older than this is not acted on
constexpr uint32_t kEventSize = 32, kStickSize = 16, kPolicySize = 32;
// These values reach the mod as the event's kind, so their order is part of the interface.
enum : uint32_t { EV_CANCEL, EV_CAPTURE, EV_MOTION, EV_HOLD_BEGIN, EV_HOLD_END };
// Controls: 1-5 mouse buttons, 6 Escape, 7 Left Alt.
constexpr uint32_t kLeft = 1, kRight = 3, kEscape = 6, kLeftAlt = 7;

// Filled from three places: begin sets live, refresh_host the focus and hold_bound,
// psx_local_mouse_pad the rest. Events between two pad samples are therefore judged by the last
// sample's pad facts.
struct HostView {
    uint16_t buttons;      // player 1's pad word, 0xFFFF when none
    uint8_t live;          // live local input allowed
    uint8_t keyboard_focus;
    uint8_t pad_connected; // player 1's record came from a live source
    uint8_t pad_analog;
    uint8_t stick_busy;    // its right stick is already off-centre
    uint8_t start_pressed;
    uint8_t hold_bound;    // the hold control's key is bound to a player-1 input
};

// suspended and hold_active are set only while captured is set, and cancel() clears all three.
// left_down and click_pending follow the physical button instead and survive a cancel, so the
// release of a capture click is still recognised.
struct MouseState {
    LocalMouseServices svc;
    PSXModMousePolicy policy;
    uint8_t installed;
    SDL_Window *window;
    HostView host;
    // Nanoseconds on the now_ns clock. Events before valid_from are refused; last_event counts
    // only while have_event is set.
    uint64_t last_update, last_event, valid_from;
    uint8_t have_update, have_event, captured;
    uint8_t hold_down;     // the hold control is physically held
    uint8_t hold_ignored;  // held since before it may count
    uint8_t left_down;
    uint8_t click_pending; // a capture click awaits its release
    uint8_t hold_active;
    uint8_t hold_notice_shown, capture_notice_shown;
    uint8_t persistent_capture, capture_across_transitions, suspended;
};

bool sdl_capture(void *, SDL_Window *window, bool on)
{
    // Without a window a release succeeds trivially and a capture fails.
    if (!window)
        return !on;
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}
void sdl_suppress(void *, uint32_t key) { psx_keybinds_suppress_control(1, key); }
void sdl_notice(void *, const char *) {}
// Milliseconds scaled to nanoseconds, the same scaling psx_local_mouse_event applies to event
// timestamps, so the two can be compared.
uint64_t sdl_now(void *) { return SDL_GetTicks64() * 1000000ull; }
bool sdl_focused(void *, SDL_Window *window)
{
    if (!window || SDL_GetKeyboardFocus() != window)
        return false;
    return !(SDL_GetWindowFlags(window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
}
// The global state also covers buttons changed outside the window, which lets begin notice a
// release that arrived as no event.
uint32_t sdl_buttons(void *) { return SDL_GetGlobalMouseState(nullptr, nullptr); }
bool sdl_left_alt(void *)
{
    int n = 0;
    const uint8_t *keys = SDL_GetKeyboardState(&n);
    return keys && n > SDL_SCANCODE_LALT && keys[SDL_SCANCODE_LALT];
}

constexpr LocalMouseServices kSdlServices = {nullptr, sdl_capture, sdl_suppress, sdl_notice,
                                             sdl_now, sdl_focused, sdl_buttons,  sdl_left_alt};
constexpr HostView kNoHost = {0xFFFF, 0, 0, 0, 0, 0, 0, 0};

MouseState m = {kSdlServices, {}, 0, nullptr, kNoHost, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

uint32_t key_of(uint32_t control)
{
    if (control == kEscape)
        return SDL_SCANCODE_ESCAPE;
    if (control == kLeftAlt)
        return SDL_SCANCODE_LALT;
    // Mouse button codes as in keybinds.h: the right button, 3, gives 515.
    return 512 + control;
}

uint32_t hold_control()
{
    // Hold mode 0 yields 0, which matches no control, because events without a control are dropped
    // before control() is called.
    return m.policy.hold_mode == 1 ? kRight : (m.policy.hold_mode == 2 ? kLeftAlt : 0);
}

// The event lives on this stack frame, so its pointer is good only during the callback.
void send(uint32_t kind, uint64_t time, double dx, double dy)
{
    if (!m.installed || !m.policy.event)
        return;
    const PSXModMouseEvent e = {kEventSize, kind, time, dx, dy};
    m.policy.event(&e);
}

// Start and the policy's own refusal are left out on purpose: with these conditions met, a capture
// may be suspended for those two instead of cancelled.
bool host_ok()
{
    const HostView &h = m.host;
    return h.live && h.keyboard_focus && h.pad_connected && h.pad_analog && !h.stick_busy;
}
bool allowed() { return m.policy.allowed && m.policy.allowed(m.host.buttons) != 0; }
bool full_ok() { return host_ok() && !m.host.start_pressed && allowed(); }
bool across() { return m.persistent_capture && m.capture_across_transitions; }

// Ends a capture or gesture and tells the mod last, when the state is already cleared. A hold
// control still down is ignored until it is released, and events older than the last update stop
// counting. EV_CANCEL goes out even when nothing was captured.
void cancel()
{
    if (m.captured)
        m.svc.capture(m.svc.user, m.window, false);
    m.suspended = 0;
    m.valid_from = m.last_update;
    m.have_event = 0;
    m.captured = 0;
    m.hold_ignored = m.hold_down;
    m.hold_active = 0;
    send(EV_CANCEL, 0, 0, 0);
}

// Like cancel(), but captured and the relative mouse mode stay on. The mod gets EV_CANCEL only on
// entering the suspension, not on each later call.
void suspend()
{
    m.valid_from = m.last_update;
    m.have_event = 0;
    m.hold_ignored = m.hold_down;
    m.hold_active = 0;
    if (!m.suspended)
        send(EV_CANCEL, 0, 0, 0);
    m.suspended = 1;
}

// Without the conditions a capture is suspended when it may outlive transitions, else cancelled.
void suspend_or_cancel()
{
    if (across() && host_ok())
        suspend();
    else
        cancel();
}

// The now >= t test comes first so that the unsigned difference cannot wrap. With now at 1000 ms,
// an event at 760 ms passes the age test and one at 740 ms (260 ms old) fails. Events sharing the
// last event's time are accepted.
bool in_time(uint64_t t, uint64_t now)
{
    return now >= t && now - t <= kStaleNs && t >= m.valid_from && (!m.have_event || t >= m.last_event);
}

// Accepts the event's time as the newest seen. A bad time costs the whole capture, not just the
// event, so use in_time() where only a test is wanted.
bool valid_time(uint64_t t, uint64_t now)
{
    if (!in_time(t, now)) {
        cancel();
        return false;
    }
    m.last_event = t;
    m.have_event = 1;
    return true;
}

void refresh_host()
{
    m.host.keyboard_focus = m.svc.window_focused(m.svc.user, m.window) ? 1 : 0;
    const uint32_t hold = hold_control();
    m.host.hold_bound = hold && psx_keybinds_key_bound(1, key_of(hold)) ? 1 : 0;
}

// Runs before every event, begin and pad sample is acted on, so that lost conditions end or
// suspend a capture first. last_update is set before cancel() or suspend() because both copy it
// into valid_from.
void update(uint64_t now)
{
    // A clock that ran backwards counts as a gap too.
    const bool gap = m.have_update && (now > m.last_update + kStaleNs || now < m.last_update);
    m.last_update = now;
    m.have_update = 1;
    if (across() && m.captured && m.policy.event && host_ok()) {
        if (gap || m.host.start_pressed || !allowed()) {
            m.valid_from = now;
            suspend();
        } else if (m.suspended) {
            // Resuming sends no event; moving valid_from to now keeps input made during the
            // transition from counting.
            m.valid_from = now;
            m.have_event = 0;
            m.suspended = 0;
        }
    } else if (gap || !m.policy.event || !full_ok()) {
        // Only a capture or a gesture in progress has anything to cancel; an idle policy is not told
        // again every frame, but events from before now no longer count.
        if (m.captured || m.suspended || m.have_event || m.hold_active)
            cancel();
        else
            m.valid_from = now;
    }
    // Clearing the flag while the key is unbound makes the notice appear once per binding rather
    // than every frame.
    if (!m.host.hold_bound) {
        m.hold_notice_shown = 0;
        return;
    }
    if (!m.hold_notice_shown) {
        m.svc.notice(m.svc.user, "Mouse hold disabled: control is bound to P1");
        m.hold_notice_shown = 1;
    }
    // A hold control that is also a player 1 input must not drive the gesture, so a running hold
    // is ended here and the key stays ignored until released.
    if (m.captured && !m.hold_ignored) {
        m.hold_ignored = 1;
        if (m.hold_active) {
            m.hold_active = 0;
            send(EV_HOLD_END, 0, 0, 0);
            if (now > m.last_event)
                m.last_event = now;
        }
    }
}

// A left button, the hold control or Escape; true when the event is consumed.
bool control(uint64_t t, uint64_t now, uint32_t c, bool pressed, bool repeat)
{
    if (c == kLeft && !pressed) {
        m.left_down = 0;
        // The release is consumed exactly when its press was taken as a capture click.
        const bool consumed = m.click_pending != 0;
        m.click_pending = 0;
        // Persistent capture outlives the button; otherwise capture lasts only while the left
        // button is held and the code below cancels it. An ill-timed release cancels even a
        // persistent one, through valid_time().
        if (m.persistent_capture && m.captured && (full_ok() || (m.capture_across_transitions && host_ok()))) {
            valid_time(t, now);
            return consumed;
        }
        // Worked out before cancel(), which clears captured and moves valid_from. The distance to
        // last_update is taken in whichever direction avoids unsigned wrap.
        const bool timely = m.captured && full_ok() && in_time(t, now) &&
                            (t >= m.last_update ? t - m.last_update : m.last_update - t) <= kStaleNs;
        if (m.captured || consumed)
            cancel();
        // Moves the bound back to the release itself. With a release at 990 ms handled at 1000 ms,
        // cancel() leaves valid_from at 1000, and a queued press at 995 would be refused; with 990
        // it passes.
        if (timely)
            m.valid_from = t;
        return consumed;
    }
    if (c == kLeft) {
        // While captured, a further left click is not consumed here and stays available as
        // ordinary input.
        if (repeat || m.left_down || m.captured)
            return false;
        // Set before the conditions are checked, so a press refused now cannot capture later
        // without a release in between.
        m.left_down = 1;
        if (!m.policy.event || !host_ok() || m.host.start_pressed || !allowed())
            return false;
        if (!in_time(t, now)) {
            cancel();
            return false;
        }
        m.last_event = t;
        m.have_event = 1;
        // Suppressed before the capture is tried, so the click does not also act as a player 1
        // input; this holds even if the capture fails.
        m.svc.suppress(m.svc.user, key_of(kLeft));
        m.click_pending = 1;
        if (m.svc.capture(m.svc.user, m.window, true)) {
            m.captured = 1;
            m.hold_ignored = m.hold_down;
            send(EV_CAPTURE, t, 0, 0);
            return true;
        }
        // cancel() skips the service call when captured is 0, so the relative mode is switched off
        // explicitly here.
        m.svc.capture(m.svc.user, m.window, false);
        cancel();
        if (!m.capture_notice_shown) {
            m.svc.notice(m.svc.user, "Mouse capture failed; native controls remain active");
            m.capture_notice_shown = 1;
        }
        return true;
    }
    // Releasing always clears hold_ignored, which lets the next press count. The hold control is
    // never consumed, on press or release.
    if (c == hold_control() && !pressed) {
        m.hold_down = 0;
        m.hold_ignored = 0;
        if (m.captured && m.hold_active) {
            m.hold_active = 0;
            send(EV_HOLD_END, 0, 0, 0);
            // A release with an unusable time still ends the hold, dated to the last update.
            const uint64_t at = in_time(t, now) ? t : m.last_update;
            if (at > m.last_event)
                m.last_event = at;
        }
        return false;
    }
    if (c == hold_control()) {
        if (repeat || m.hold_down) {
            return false;
        }
        // Recorded even without a capture, so that a capture starting later knows the control was
        // already held and ignores it.
        m.hold_down = 1;
        if (!m.captured || !full_ok() || m.host.hold_bound || m.hold_ignored)
            return false;
        if (!valid_time(t, now))
            return false;
        m.hold_active = 1;
        send(EV_HOLD_BEGIN, t, 0, 0);
        return false;
    }
    // Escape is taken only to leave a capture; otherwise it passes through.
    if (c == kEscape && pressed && m.captured) {
        m.svc.suppress(m.svc.user, key_of(kEscape));
        cancel();
        return true;
    }
    return false;
}

void motion(uint64_t t, uint64_t now, double dx, double dy)
{
    if (!m.captured)
        return;
    if (!full_ok()) {
        suspend_or_cancel();
        return;
    }
    // Leftover motion from before a resume is dropped here, since valid_time() would cancel the
    // capture over it.
    if (m.capture_across_transitions && t < m.valid_from)
        return;
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 1e9 || std::fabs(dy) > 1e9) {
        cancel();
        return;
    }
    // The time is checked first, so motion of zero length still advances last_event but is not
    // sent.
    if (!valid_time(t, now) || (dx == 0 && dy == 0))
        return;
    send(EV_MOTION, t, dx, dy);
}

void sample(uint64_t now, uint8_t *rx, uint8_t *ry)
{
    if (!m.captured)
        return;
    if (!full_ok()) {
        suspend_or_cancel();
        return;
    }
    // Starts inactive and centred, so a policy that writes nothing leaves the pad's stick
    // unchanged. Any field out of range cancels the capture instead of being clamped.
    PSXModMouseStick st = {kStickSize, 0, 0x80, 0x80};
    m.policy.sample(now, &st);
    if (st.struct_size != kStickSize || st.active > 1 || st.x > 255 || st.y > 255) {
        cancel();
        return;
    }
    if (st.active) {
        *rx = uint8_t(st.x);
        *ry = uint8_t(st.y);
    }
}

// Cancel, and forget the pad facts until the next sample.
void reset_policy()
{
    // With the pad facts cleared, host_ok() fails, so no click can capture until
    // psx_local_mouse_pad runs again.
    cancel();
    m.host.pad_connected = 0;
    m.host.pad_analog = 0;
}

uint32_t bound_window_id() { return m.window ? SDL_GetWindowID(m.window) : 0; }

// The control of a mouse button or key event, 0 for none.
uint32_t control_of(const SDL_Event &e)
{
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (e.key.keysym.scancode == SDL_SCANCODE_ESCAPE)
            return kEscape;
        return e.key.keysym.scancode == SDL_SCANCODE_LALT ? kLeftAlt : 0;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        // Mouse events synthesised from touch are not controls.
        return e.button.which != SDL_TOUCH_MOUSEID && e.button.button >= 1 && e.button.button <= 5
                   ? uint32_t(e.button.button)
                   : 0;
    default:
        return 0;
    }
}

// Without a policy only the suppression runs: a suppressed key is eaten until it is released.
bool suppressed_only(const SDL_Event &e)
{
    uint32_t key;
    bool up;
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        key = uint32_t(e.key.keysym.scancode);
        up = e.type == SDL_KEYUP;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (e.button.button < 1 || e.button.button > 5)
            return false;
        key = 512u + e.button.button;
        up = e.type == SDL_MOUSEBUTTONUP;
        break;
    default:
        return false;
    }
    // Read before the release below, so that the releasing event itself is still eaten.
    const bool was = psx_keybinds_control_suppressed(1, key) != 0;
    if (up)
        psx_keybinds_release_control(1, key);
    return was;
}

} // namespace

void psx_local_mouse_set_services(const LocalMouseServices *services) { m.svc = services ? *services : kSdlServices; }

int psx_mod_set_local_mouse_policy(const PSXModMousePolicy *p)
{
    // A second policy is refused until psx_local_mouse_clear removes the first.
    if (!p || p->struct_size != kPolicySize || p->hold_mode > 2 || !p->allowed || !p->event || !p->sample ||
        m.installed) {
        std::fprintf(stderr,
                     "velmorath: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is "
                     "already registered)\n",
                     p ? p->struct_size : 0u, kPolicySize);
        return 0;
    }
    m.policy = *p;
    m.installed = 1;
    m.capture_notice_shown = 0;
    m.hold_notice_shown = 0;
    // installed is already set, so the new policy's event callback gets EV_CANCEL during
    // registration and must be ready for it.
    cancel();
    return 1;
}

int psx_mod_set_local_mouse_persistent_capture(uint32_t on)
{
    if (on > 1 || !m.installed)
        return 0;
    // A running capture ends before the rule changes. The option needs an installed policy and is
    // lost on psx_local_mouse_clear.
    cancel();
    m.persistent_capture = uint8_t(on);
    return 1;
}

int psx_mod_set_local_mouse_capture_across_transitions(uint32_t on)
{
    if (on > 1 || !m.installed)
        return 0;
    cancel();
    // Has its full effect only together with persistent capture, as across() requires both.
    m.capture_across_transitions = uint8_t(on);
    return 1;
}

int psx_local_mouse_installed() { return m.installed; }

void psx_local_mouse_begin(SDL_Window *window, bool live)
{
    if (!m.installed)
        return;
    // Must come before m.window is replaced, so that the capture is released on the old window.
    if (window != m.window)
        reset_policy();
    m.window = window;
    m.host.live = live ? 1 : 0;
    refresh_host();
    const uint64_t now = m.svc.now_ns(m.svc.user);
    update(now);
    const uint32_t buttons = m.svc.mouse_buttons(m.svc.user);
    // Stands in for a release event that never arrived; without it left_down would stay set and
    // block every later capture click.
    if (m.left_down && !(buttons & SDL_BUTTON_LMASK))
        control(now, now, kLeft, false, false);
    const uint32_t hold = hold_control();
    if (m.hold_down && hold) {
        const bool held = hold == kLeftAlt ? m.svc.left_alt_down(m.svc.user) : (buttons & SDL_BUTTON_RMASK) != 0;
        if (!held)
            control(now, now, hold, false, false);
    }
}

void psx_local_mouse_reset()
{
    if (m.installed)
        reset_policy();
}

bool psx_local_mouse_event(const SDL_Event *event)
{
    if (!event)
        return false;
    const SDL_Event &e = *event;
    if (!m.installed)
        return suppressed_only(e);
    refresh_host();
    const uint64_t now = m.svc.now_ns(m.svc.user);
    update(now);
    const uint64_t t = uint64_t(e.common.timestamp) * 1000000ull;
    const uint32_t win = bound_window_id();
    if (e.type == SDL_WINDOWEVENT) {
        // Hiding, minimising or losing focus cancels even a persistent capture.
        if (e.window.windowID == win &&
            (e.window.event == SDL_WINDOWEVENT_HIDDEN || e.window.event == SDL_WINDOWEVENT_MINIMIZED ||
             e.window.event == SDL_WINDOWEVENT_FOCUS_LOST))
            reset_policy();
        return false;
    }
    if (e.type == SDL_MOUSEMOTION) {
        if (e.motion.windowID == win && e.motion.which != SDL_TOUCH_MOUSEID)
            motion(t, now, double(e.motion.xrel), double(e.motion.yrel));
        return false;
    }
    const uint32_t c = control_of(e);
    if (!c)
        return false;
    const bool key = e.type == SDL_KEYDOWN || e.type == SDL_KEYUP;
    const bool pressed = e.type == SDL_KEYDOWN || e.type == SDL_MOUSEBUTTONDOWN;
    const uint32_t event_window = key ? e.key.windowID : e.button.windowID;
    // Keys count on the bound window only; a button release counts anywhere, as the capture may
    // have moved the pointer off the window.
    if (event_window != win && (key || pressed))
        return false;
    const uint32_t code = key_of(c);
    // Read before control(), which may add a suppression, and before the release below, so the
    // release of a suppressed key is eaten too.
    const bool was_suppressed = psx_keybinds_control_suppressed(1, code) != 0;
    const bool consumed = control(t, now, c, pressed, key && e.key.repeat);
    if (!pressed)
        psx_keybinds_release_control(1, code);
    return consumed || was_suppressed;
}

void psx_local_mouse_pad(bool pad_connected, bool pad_analog, uint16_t buttons, uint8_t *rx, uint8_t *ry)
{
    if (!m.installed || !rx || !ry)
        return;
    m.host.pad_connected = pad_connected ? 1 : 0;
    m.host.pad_analog = pad_analog ? 1 : 0;
    m.host.buttons = buttons;
    m.host.stick_busy = *rx != 0x80 || *ry != 0x80;
    // The word is active-low: 0xFFF7 has bit 3 clear, so Start counts as pressed.
    m.host.start_pressed = !(buttons & 0x0008u);
    refresh_host();
    const uint64_t now = m.svc.now_ns(m.svc.user);
    update(now);
    sample(now, rx, ry);
}

void psx_local_mouse_clear()
{
    // Cancelled before the wipe, while the policy and window are still known, so the mod hears of
    // it and the mouse is freed.
    if (m.installed)
        cancel();
    const LocalMouseServices svc = m.svc;
    m = MouseState{};
    m.svc = svc;
    // A zeroed word would read as all buttons pressed, so the idle view is put back.
    m.host = kNoHost;
}
