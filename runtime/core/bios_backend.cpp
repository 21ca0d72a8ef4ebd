// bios_backend: the backend registry and the dispatch loop. The loop runs on the main thread and may
// be left non-locally by the scheduler and exception escapes, so its frames hold no object with a
// destructor; the escapes put g_psx_dispatch_depth and the bail state back themselves.
#include "runtime/core/bios_backend.h"
#include "runtime/core/machine_internal.h"

#include <cstring>

#include "runtime/core/bios_hle.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/kernel_bless.h"

// Keeps the table of BIOS backends and runs guest code through the active one. Registry calls fill
// the table from the linked-in list on first use, and psx_bios_activate publishes one backend's
// image and kernel tables through the globals here. psx_dispatch and psx_dispatch_call forward to
// that backend, which runs psx_dispatch_impl over its own table. That loop runs one address per
// turn, takes the next address from state->pc, and compares sp and ra with the values at entry to
// tell a finished call from a deeper one. Mismatched returns unwind nested loops through
// g_psx_call_bail.
PsxBiosImage psx_bios_image = {};
const PsxBiosBackend *psx_bios_active = nullptr;
const PsxBiosKernelBody *psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const PsxBiosPatchRange *psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;
int32_t g_psx_dispatch_depth = 0;
int32_t g_psx_call_bail = 0;
// Plain returns whose sp or ra did not match the waiting loop; counted once, where the bail
// starts.
uint64_t g_psx_bail_first = 0;
// Bails that reached the outermost loop, which went on from the address they carried.
uint64_t g_psx_bail_flattened = 0;
// Bails that ended in a loop whose return address and stack pointer both matched.
uint64_t g_psx_bail_resolved = 0;
uint64_t g_dispatch_static_hits = 0;
int (*g_psx_bios_hle_hook)(CPUState *state, uint32_t phys_pc) = nullptr;
// The length must stay equal to kMaxBackends, which bounds the writes in psx_bios_builtin_add.
const PsxBiosBackend *psx_bios_builtin_registry[8] = {};
uint32_t psx_bios_builtin_registry_count = 0;

namespace {

constexpr uint32_t kMaxBackends = 8;
constexpr uint32_t kScratchpadPage = 0x1F800000u;

struct RegistryState {
    const PsxBiosBackend *backends[kMaxBackends]; // the registry, in registration order
    uint32_t count;                               // entries used
    uint8_t seeded;                               // the built-in backends have been copied in
};

RegistryState s = {};

// Copies the linked-in list once, skipping null slots. A backend added to that list later stays
// out of the registry until psx_bios_registry_reset clears the seeded flag.
void seed()
{
    if (s.seeded)
        return;
    s.seeded = 1;
    uint32_t n = psx_bios_builtin_registry_count < kMaxBackends ? psx_bios_builtin_registry_count : kMaxBackends;
    for (uint32_t i = 0; i < n; ++i) {
        if (psx_bios_builtin_registry[i] && s.count < kMaxBackends)
            s.backends[s.count++] = psx_bios_builtin_registry[i];
    }
}

// Dropping the low 10 bits tests a single 1 KB page: 0x1F8003FC is inside, 0x1F800400 is not.
bool in_scratchpad(uint32_t a) { return (a & 0xFFFFFC00u) == kScratchpadPage; }

// The call-vector stubs the BIOS installs at 0xA0/0xB0/0xC0 are stepped in place: they cost their
// fetches and issue cycles and land on the target without a table lookup.
bool step_vector_stub(CPUState *state, uint32_t pc)
{
    const uint32_t e = pc & 0x1FFFFFFFu;
    const uint32_t w0 = state->read_word(e);
    const uint32_t w1 = state->read_word(e + 4);
    const uint32_t w2 = state->read_word(e + 8);
    const uint32_t w3 = state->read_word(e + 12);
    uint32_t target;
    // lui t0 / addiu t0,t0 / jr t0 / nop. The low half is sign-extended, so lui 0x8001 with addiu
    // 0xFFF0 gives 0x80010000 - 0x10 = 0x8000FFF0.
    if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && w2 == 0x01000008u && w3 == 0) {
        target = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
        static const uint32_t masks[4] = {0x100u, 0x100u, 0x101u, 0x1u};
        for (uint32_t i = 0; i < 4; ++i) {
            psx_icache_fetch(state, pc | (i * 4));
            psx_cyc_step(state, masks[i]);
        }
    } else if ((w0 >> 16) == 0x2408u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
        // addiu t0,zero / jr t0 / nop: the target is the sign-extended immediate alone. Only three
        // instructions run here, the last being the delay slot, so three are charged.
        target = uint32_t(int32_t(int16_t(w0 & 0xFFFFu)));
        static const uint32_t masks[3] = {0x101u, 0x101u, 0x1u};
        for (uint32_t i = 0; i < 3; ++i) {
            psx_icache_fetch(state, pc | (i * 4));
            psx_cyc_step(state, masks[i]);
        }
    } else {
        // Nothing but memory reads has happened yet, so the caller can still dispatch the address
        // in another way.
        return false;
    }
    // The stub would leave its target in t0, so guest code that reads t0 must find it there.
    state->gpr[8] = target;
    state->pc = target;
    return true;
}

// RAM code goes to the dirty-RAM path when the game runs the shell, when the shell's text is
// pristine native text, or when linked game text has been written.
bool dispatch_ram(CPUState *state, uint32_t pc, uint32_t return_pc, const PsxBiosTable *t)
{
    const uint32_t e = pc & 0x1FFFFFFFu;
    const bool started = fntrace_is_game_started() != 0;
    // Unsigned subtraction makes one compare test both ends: an address below shell_ram_lo wraps
    // to a huge value and fails.
    const bool shell = e - t->shell_ram_lo < t->shell_len;
    const bool native = shell && psx_game_address_in_text(pc) && dirty_ram_text_native_ok(e);
    if ((started && shell) || native)
        return dirty_ram_dispatch(state, pc, return_pc) != 0;
    if (psx_game_address_in_text(pc) && dirty_ram_is_dirty(e))
        return dirty_ram_dispatch(state, pc, return_pc) != 0;
    return false;
}

// Turns a physical address into the form the rows are sorted by. RAM mirrors below 8 MB fold
// together, kernel code becomes its RAM address and shell code its ROM address. With the OpenBIOS
// windows, 0x1FC1E4E4 becomes 0x510 and 0x30010 becomes 0x1FC0A510.
uint32_t table_key(uint32_t e, const PsxBiosTable *t)
{
    uint32_t m = e < 0x800000u ? (e & g_psx_ram_mask) : e;
    const uint32_t kspan = t->kernel_ram_hi - t->kernel_ram_lo;
    if (m - t->kernel_rom_src < kspan)
        m = m - t->kernel_rom_src + t->kernel_ram_lo;
    if (m - t->shell_ram_lo < t->shell_len)
        m = m - t->shell_ram_lo + t->shell_rom;
    return m;
}

// Binary search, so it depends on rows ascending by key. The signed 64-bit bounds let hi drop to
// -1 when the key is below the first row.
const PsxBiosTableRow *table_find(const PsxBiosTable *t, uint32_t key)
{
    if (t->row_count == 0)
        return nullptr;
    int64_t lo = 0;
    int64_t hi = int64_t(t->row_count) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        const uint32_t k = t->rows[mid].key;
        if (k < key)
            lo = mid + 1;
        else if (k > key)
            hi = mid - 1;
        else
            return &t->rows[mid];
    }
    return nullptr;
}

void dispatch_table(CPUState *state, uint32_t pc, uint32_t return_pc, const PsxBiosTable *t)
{
    const uint32_t key = table_key(pc & 0x1FFFFFFFu, t);
    const PsxBiosTableRow *row = table_find(t, key);
    // Kernel RAM can change at run time, so a row there counts only while
    // psx_kernel_bless_dispatchable accepts the key; otherwise the address is treated as having no
    // row.
    const bool kernel = key - t->kernel_ram_lo < t->kernel_ram_hi - t->kernel_ram_lo;
    if (row && kernel && !psx_kernel_bless_dispatchable(key))
        row = nullptr;
    if (!row) {
        if (!dirty_ram_dispatch(state, pc, return_pc))
            psx_unknown_dispatch(state, pc, key);
        return;
    }
    // The address in the segment this code is expected to run from: low addresses for the kernel,
    // 0x80000000 for the shell, 0xA0000000 for other ROM. Shell key 0x1FC0A510 gives 0x80030010.
    // Zero means nothing is expected, and no segment miss is recorded.
    uint32_t canonical = 0;
    if (kernel)
        canonical = key;
    else if (key - t->shell_rom < t->shell_len)
        canonical = 0x80000000u + t->shell_ram_lo + (key - t->shell_rom);
    else if ((key & 0x1FF80000u) == 0x1FC00000u)
        canonical = key | 0xA0000000u;
    g_debug_current_func_addr = key;
    g_machine.debug.trace_dispatch(key);
    if (canonical != 0 && (canonical >> 29) != (pc >> 29))
        psx_segment_miss_record_kind(pc, canonical, state->gpr[31], state->gpr[29], s_frame_count, 1);
    row->fn(state);
    g_dispatch_static_hits++;
}

// One turn: observers, hooks, stubs, RAM path, table. Leaves the next address in state->pc.
void dispatch_one(CPUState *state, uint32_t pc, uint32_t return_pc, const PsxBiosTable *t)
{
    const uint32_t e = pc & 0x1FFFFFFFu;
    fntrace_record(state, pc);
    // Cleared first, so that a function which sets no next address reads as a plain return in
    // psx_dispatch_impl.
    state->pc = 0;
    if (g_psx_mod_guest_functions) {
        if (g_machine.mods.dispatch_guest_function(state, pc))
            return;
    } else if (g_psx_bios_hle_hook && g_psx_bios_hle_hook(state, e)) {
        // The hook has done the whole call, so execution resumes where the guest's jump-and-link
        // would have returned.
        state->pc = state->gpr[31];
        return;
    }
    // The mask ignores bit 4, so 0xA0 and 0xB0 both pass the first compare; 0xC0 differs in other
    // bits and needs its own.
    if (((e & 0x1FFFFFEFu) == 0xA0u || e == 0xC0u) && step_vector_stub(state, pc))
        return;
    if (dispatch_ram(state, pc, return_pc, t))
        return;
    dispatch_table(state, pc, return_pc, t);
}

} // namespace

PsxBiosTable psx_bios_openbios_table(const PsxBiosTableRow *rows, uint32_t row_count)
{
    return PsxBiosTable{rows, row_count, 0x500u, 0x4BA0u, 0x1FC1E4D4u, 0x30000u, 0x13D44u, 0x1FC0A500u};
}

// Null and anything past the eighth entry are dropped silently; duplicates are not checked.
void psx_bios_builtin_add(const PsxBiosBackend *backend)
{
    if (!backend || psx_bios_builtin_registry_count >= kMaxBackends)
        return;
    psx_bios_builtin_registry[psx_bios_builtin_registry_count++] = backend;
}

// Seeding comes first so the built-in backends keep the front positions. Identity is the pointer,
// not the image_id: two backends with the same id can both be present, and psx_bios_find returns
// the earlier one.
int32_t psx_bios_register(const PsxBiosBackend *backend)
{
    seed();
    if (!backend || !backend->image)
        return 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        if (s.backends[i] == backend)
            return 1;
    }
    if (s.count >= kMaxBackends)
        return 0;
    s.backends[s.count++] = backend;
    return 1;
}

const PsxBiosBackend *psx_bios_find(const char *id)
{
    seed();
    if (!id)
        return nullptr;
    for (uint32_t i = 0; i < s.count; ++i) {
        const char *name = s.backends[i]->image->image_id;
        if (name && std::strcmp(name, id) == 0)
            return s.backends[i];
    }
    return nullptr;
}

const PsxBiosBackend *psx_bios_bundled()
{
    seed();
    for (uint32_t i = 0; i < s.count; ++i) {
        if (s.backends[i]->image->bundled)
            return s.backends[i];
    }
    return nullptr;
}

int32_t psx_bios_has_selectable()
{
    seed();
    for (uint32_t i = 0; i < s.count; ++i) {
        if (!s.backends[i]->image->bundled)
            return 1;
    }
    return 0;
}

// The image record is copied, but the kernel tables are only pointed at, so the backend's arrays
// must outlive its use. The backend need not be registered.
int32_t psx_bios_activate(const PsxBiosBackend *backend)
{
    if (!backend || !backend->image)
        return 0;
    psx_bios_active = backend;
    psx_bios_image = *backend->image;
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_kernel_patch_ranges = backend->patch_ranges;
    psx_bios_kernel_patch_range_count = backend->patch_range_count;
    // Interception depends on anchors in the image, so it is switched off with every change; a
    // caller that wants it must configure it again after activating.
    psx_bios_hle_configure(0, 0);
    return 1;
}

uint32_t psx_bios_registry_seeded_count()
{
    seed();
    return s.count;
}

const PsxBiosBackend *const *psx_bios_registry()
{
    seed();
    return s.backends;
}

uint32_t psx_bios_registry_count()
{
    seed();
    return s.count;
}

// Leaves the linked-in list alone, so the next registry call seeds from it again.
void psx_bios_registry_reset()
{
    s = RegistryState{};
    psx_bios_active = nullptr;
    psx_bios_image = PsxBiosImage{};
    psx_bios_kernel_bodies = nullptr;
    psx_bios_kernel_body_count = 0;
    psx_bios_kernel_patch_ranges = nullptr;
    psx_bios_kernel_patch_range_count = 0;
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_bail_first = 0;
    g_psx_bail_flattened = 0;
    g_psx_bail_resolved = 0;
    g_dispatch_static_hits = 0;
    g_psx_bios_hle_hook = nullptr;
}

void psx_dispatch(CPUState *state, uint32_t pc)
{
    const PsxBiosBackend *b = psx_bios_active;
    if (b && b->dispatch)
        b->dispatch(state, pc);
}

void psx_dispatch_call(CPUState *state, uint32_t pc, uint32_t return_pc)
{
    const PsxBiosBackend *b = psx_bios_active;
    if (b && b->dispatch_call)
        b->dispatch_call(state, pc, return_pc);
}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != kPsxExceptionSentinel; }

// Runs from pc until the call returns to return_pc, or until a plain return when return_pc is 0. A
// return counts as this call's own only if the stack agrees, because recursion can reach the same
// return address at a deeper level.
void psx_dispatch_impl(CPUState *state, uint32_t pc, uint32_t return_pc, const PsxBiosTable *table)
{
    const bool outermost = g_psx_dispatch_depth == 0;
    g_psx_dispatch_depth++;
    const uint32_t sp0 = state->gpr[29];
    for (;;) {
        dispatch_one(state, pc, return_pc, table);
        psx_rfe_escape_check(state);
        const uint32_t sp = state->gpr[29];
        const uint32_t next = state->pc;
        if (g_psx_call_bail) {
            // A loop further in gave up on its call. If the guest has arrived at this loop's
            // return address with its stack pointer, the bail belongs here and the call is
            // complete.
            if (return_pc != 0 && next == return_pc && sp == sp0) {
                g_psx_call_bail = 0;
                g_psx_bail_resolved++;
                break;
            }
            // Leaves the flag set and state->pc in place, so that the enclosing loop makes the
            // same test.
            if (!outermost) {
                g_psx_dispatch_depth--;
                return;
            }
            // No loop is left to unwind to, so the guest simply continues from that address.
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
            pc = next;
            continue;
        }
        if (next != 0 && next != return_pc) {
            pc = next;
            continue;
        }
        if (next != 0) { // next == return_pc
            // A function may move its stack between main RAM and the scratchpad. sp then cannot
            // match, so ra is accepted as proof, but only when exactly one of the two pointers
            // lies in the scratchpad.
            const bool one_in_scratch = in_scratchpad(sp0) != in_scratchpad(sp);
            if (sp == sp0 || (state->gpr[31] == return_pc && one_in_scratch))
                break;
            pc = return_pc; // a deeper activation reached the same address
            continue;
        }
        // With no return address to match, any plain return ends the run.
        if (return_pc == 0) {
            g_psx_dispatch_depth--;
            if (outermost)
                psx_check_interrupts(state);
            return;
        }
        if (sp == sp0 && state->gpr[31] == return_pc)
            break;
        // A plain return with the wrong sp or ra means the guest left by another route, such as a
        // switched context. ra is taken as the next address and the bail begins.
        g_psx_bail_first++;
        g_psx_call_bail = 1;
        state->pc = state->gpr[31];
        if (!outermost) {
            g_psx_dispatch_depth--;
            return;
        }
        g_psx_call_bail = 0;
        g_psx_bail_flattened++;
        pc = state->gpr[31];
    }
    // Finish: the call returned where expected.
    state->pc = 0;
    // The depth drops before interrupts are checked, so a loop started by that check counts as
    // outermost.
    g_psx_dispatch_depth--;
    if (!outermost)
        return;
    psx_check_interrupts_at(state, return_pc);
    // An address equal to return_pc means the caller's own continuation, so it is cleared rather
    // than left as a pending jump.
    if (state->pc == return_pc)
        state->pc = 0;
}
