// host_menus: the menus' table as the host frame holds it, and its inert answers.
#include "host/host_menus.h"

#include "runtime/core/machine.h"

namespace {

// Holds one table of menu callbacks that starts out filled with do-nothing answers, so the host
// frame can call through it without testing for null. The answers keep the frame running: the
// event drain returns true because false would end the frame, and filter index 3 stays 3 while 4
// becomes 0.
bool drain_nothing() { return true; }
void nothing() {}
void nothing_i(int) {}
int zero() { return 0; }
int never_down(int, int32_t) { return 0; }
uint32_t none_allowed() { return 0; }
void no_capture(const char *) {}
void no_state(int, int) {}
void no_guard(uint32_t, uint32_t) {}
void no_notice(const char *, uint32_t) {}
void no_overlay(SDL_Renderer *) {}
int32_t full_volume() { return 100; }
int filter_as_is(int index) { return index < 4 ? index : 0; }

// Entries are matched to HostMenuPort by position, and many share a signature, so a swapped pair
// would still compile; keep both orders in step.
const HostMenuPort kNoMenus = {drain_nothing, nothing,      nothing,    nothing,      nothing,     nothing,
                               never_down,    none_allowed, nothing,    nothing_i,    zero,        nothing_i,
                               zero,          nothing_i,    nothing_i,  no_capture,   no_state,    zero,
                               zero,          no_guard,     zero,       no_notice,    no_overlay,  full_volume,
                               filter_as_is};

HostMenuPort s_menus = kNoMenus;

} // namespace

// kNoMenus goes along as the fallback for null slots.
void host_set_menus(const HostMenuPort *menus) { psx_port_set(s_menus, menus, kNoMenus); }

// Returns a reference to the live table, so a later host_set_menus shows through it.
const HostMenuPort &host_menus() { return s_menus; }
