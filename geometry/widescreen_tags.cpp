// widescreen_tags: primitive tags. Mods and guest-code callbacks tag GPU packets by guest address
// while the game builds its ordering table; the GPU core looks the executing packet up by the
// address it came from. A tag lives for the frame it was made in and the two after it, and a digest
// of the command's words keeps a reused packet slot from passing for the tagged one. Owns the tag
// tables and their counters; main thread only.
#include <cmath>
#include <cstring>

#include "geometry/widescreen.h"
#include "geometry/widescreen_internal.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/psx_abi.h"

// Records tags in fixed-size hash tables while packets are built and finds them again when the GPU
// draws those packets. Guarded taggers read the command behind a node and store its key, the frame
// and a digest of its words. Queries take the executing packet from the hooks, probe the same
// slots and reject entries that are too old or whose words have changed. HUD anchor, background
// and mask tags are keyed by the command's address, while screen tags and roles use the node
// header 4 bytes before it. A tagger and its query must agree on key, table size and probe count.
WsScreenTag ws_tags[kWsTagEntries];
WsTagEntry ws_hud_anchor_tags[kWsTagEntries];
WsTagEntry ws_background_tags[kWsTagEntries];
WsTagEntry ws_reveal_clear_tags[kWsTagEntries];
WsTagEntry ws_screen_mask_tags[kWsTagEntries];
WsRadialMaskTag ws_radial_screen_mask_tags[kWsRadialEntries];
WsRepeatRectTag ws_repeat_rect_tags[kWsRepeatEntries];
WsPrimitiveRole ws_primitive_roles[kWsTagEntries];
uint32_t ws_background_tags_used = 0;
uint32_t ws_background_tag_frame = 0;

namespace {

constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// A tag may sit in any of this many slots from its home, so queries must probe as far as the
// insertion does. Roles have their own, shorter distance.
constexpr int kProbes = 8;
constexpr int kRoleProbes = 4;
// A tag stamped in frame f is honoured through f + 2, so a list built in one frame and drawn in the
// next still finds its tags.
constexpr uint32_t kTagLife = 2;

struct TagCounters {
    WsTagStats hud, background;
};
TagCounters s_stats;

// Stamp 10 is fresh in frame 12 (age 2) and stale in frame 13. Unsigned subtraction keeps this
// right when the counter wraps, and makes a stamp from a later frame look very old.
bool fresh(uint32_t stamp, uint32_t frame) { return frame - stamp <= kTagLife; }
bool old_enough_to_evict(uint32_t stamp, uint32_t frame) { return frame - stamp > kTagLife; }

int8_t sign_of(int32_t v) { return int8_t(v < 0 ? -1 : v > 0 ? 1 : 0); }

// Drops the two low bits, so neighbouring words get neighbouring slots. The mask acts as a modulo
// only if size is a power of two: with 1024 slots, key 0x1004 gives 0x401 & 0x3FF = 1.
uint32_t home_slot(uint32_t key, uint32_t size) { return (key >> 2) & (size - 1); }

// Slot access for each table kind: a used test and the key.
bool slot_used(const WsTagEntry &e) { return e.used != 0; }
uint32_t slot_key(const WsTagEntry &e) { return e.key; }
// Screen tags and roles have no used flag: key 0 marks a free slot, which is why their taggers
// refuse a zero key.
bool slot_used(const WsScreenTag &e) { return e.key != 0; }
uint32_t slot_key(const WsScreenTag &e) { return e.key; }
bool slot_used(const WsRadialMaskTag &e) { return e.used != 0; }
uint32_t slot_key(const WsRadialMaskTag &e) { return e.key; }
bool slot_used(const WsPrimitiveRole &e) { return e.key != 0; }
uint32_t slot_key(const WsPrimitiveRole &e) { return e.key; }
bool slot_used(const WsRepeatRectTag &e) { return e.in_use != 0; }
uint32_t slot_key(const WsRepeatRectTag &e) { return e.address; }

// The slot a new tag for key goes to: the first free or same-key probe; failing that the last probe
// past home whose stamp is at least 3 frames old (a stamp from the future counts as old), else home.
template <class E, size_t N> E &insert_slot(E (&table)[N], uint32_t key, uint32_t frame, int probes)
{
    const uint32_t home = home_slot(key, N);
    uint32_t victim = home;
    for (int i = 0; i < probes; i++) {
        const uint32_t s = (home + uint32_t(i)) % N;
        // Slots are freed by clearing a whole table, not one by one, so no free slot can come
        // before an existing entry of the same key, and a key is not stored twice.
        if (!slot_used(table[s]) || slot_key(table[s]) == key)
            return table[s];
        // In frame 20, stamps 15, 19 and 17 in the three slots past home have ages 5, 1 and 3, so
        // the third becomes the victim. If none is old enough, the home entry is overwritten even
        // when it is still fresh.
        if (i >= 1 && old_enough_to_evict(table[s].frame, frame))
            victim = s;
    }
    return table[victim];
}

struct Packet {
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    const uint32_t *buffer = nullptr;
};

Packet current_packet()
{
    Packet p;
    ws_hooks().packet(&p.source, &p.words, &p.buffer);
    // A count outside 0..16 or a missing buffer becomes zero words, so no digest reads past the
    // packet or through null. The source address is kept.
    if (p.words < 0 || p.words > 16 || !p.buffer)
        p.words = 0;
    return p;
}

bool has_source(const Packet &p) { return p.source != 0xFFFFFFFFu; }

bool guard_matches(uint32_t count, uint64_t digest, const Packet &p)
{
    // The count is compared first, so the digest below reads no more words than the packet holds.
    if (count != uint32_t(p.words))
        return false;
    return ws_prepass_packet_guard(p.buffer, count).digest == digest;
}

// 1 when [addr, addr + 4 * words) is readable as GPU packet memory: main RAM or the mod GPU-DMA arena.
bool packet_memory(uint32_t addr, uint32_t words)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    // The sum is done in 64 bits so that it cannot wrap, and the whole range must fit inside RAM.
    if (phys < g_psx_ram_size && uint64_t(phys) + 4ull * words <= g_psx_ram_size)
        return true;
    return psx_mod_gpu_dma_memory_contains(addr, 4 * words) != 0;
}

uint32_t packet_word(uint32_t addr)
{
    // Reads RAM directly through its physical address; other addresses go through the general
    // guest read. command_words checks alignment and range before it calls this.
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < g_psx_ram_size) {
        uint32_t w;
        std::memcpy(&w, g_psx_ram + phys, 4);
        return w;
    }
    return psx_read_word(addr);
}

// The drawing command at addr (0x20..0x7F) copied out; false when it cannot be read.
bool command_words(uint32_t addr, uint32_t out[16], uint32_t *count)
{
    // Checks one word first, because the length of the command is not known until its header has
    // been read.
    if (addr & 3 || !packet_memory(addr, 1))
        return false;
    const uint32_t header = packet_word(addr);
    // One signed compare covers both limits: headers from 0x80000000 up are negative, and those
    // below 0x20000000 are too small.
    if (int32_t(header) < 0x20000000)
        return false;
    const int32_t n = ws_gp0_word_count(uint8_t(header >> 24));
    // Polylines report 0 words and are refused here. The limit of 16 is the size of the caller's
    // array.
    if (n <= 0 || n > 16 || !packet_memory(addr, uint32_t(n)))
        return false;
    for (int32_t i = 0; i < n; i++)
        out[i] = packet_word(addr + 4u * uint32_t(i));
    *count = uint32_t(n);
    return true;
}

// Nodes are word aligned, and 0xFFFFFFFC is excluded because the command address node + 4 would
// wrap to 0.
bool node_ok(uint32_t node) { return (node & 3) == 0 && node < 0xFFFFFFFCu; }

bool native_wide_wider() { return ws_mode == 2 && ws_wider_than_43(); }

// Opaque textured rectangles of variable size. They have four words, with texture coordinates in
// words[2] and the size in words[3].
bool rect_opcode(uint8_t op) { return op == 0x64 || op == 0x65; }

// The command of a node read for a guarded table; false for a bad node or unreadable command.
struct NodeCommand {
    uint32_t words[16];
    uint32_t count = 0;
    uint32_t key = 0;
    uint8_t op = 0;
};
bool read_node(uint32_t node, NodeCommand *c)
{
    if (!node_ok(node) || !command_words(node + 4, c->words, &c->count))
        return false;
    // The key is that of the command, one word past the node header. It is the address the GPU
    // reports as the packet's source, so queries can use the source unchanged.
    c->key = psx_gpu_packet_key(node + 4);
    c->op = uint8_t(c->words[0] >> 24);
    return c->key != 0;
}

void store_entry(WsTagEntry *table, const NodeCommand &c, int32_t side)
{
    const uint32_t f = ws_frame();
    // The cast gives the bare pointer its array size back, which insert_slot needs for its modulo,
    // so table must have exactly kWsTagEntries entries.
    WsTagEntry &e = insert_slot(*reinterpret_cast<WsTagEntry(*)[kWsTagEntries]>(table), c.key, f, kProbes);
    e.key = c.key;
    e.frame = f;
    e.side = sign_of(side);
    e.used = 1;
    // The digest covers the words as they are now. A packet must be complete before it is tagged,
    // since a later change to its words makes the lookup report a mismatch.
    e.guard = ws_prepass_packet_guard(c.words, c.count);
}

// Screen-tag match by the two tries of the draw-time queries: the node header (source - 4), then
// the command itself; the second try, and native-wide mode, match only unguarded sprite tags.
const WsScreenTag *screen_tag_match(const Packet &p)
{
    if (ws_mode == 0 || !has_source(p))
        return nullptr;
    const uint32_t f = ws_frame();
    for (int attempt = 0; attempt < 2; attempt++) {
        // The first try fits tags keyed by node header, the second those keyed by the command's
        // own address.
        const uint32_t key = psx_gpu_packet_key(attempt == 0 ? p.source - 4 : p.source);
        if (key == 0)
            continue;
        const bool guarded_ok = attempt == 0 && ws_mode == 1;
        const uint32_t home = home_slot(key, kWsTagEntries);
        for (int i = 0; i < kProbes; i++) {
            const WsScreenTag &t = ws_tags[(home + uint32_t(i)) % kWsTagEntries];
            if (t.key != key || !fresh(t.frame, f))
                continue;
            if (!t.guarded)
                return &t;
            if (!guarded_ok)
                continue;
            // With no words to compare, a guarded tag passes only if its own count is zero.
            if (p.words > 0 ? guard_matches(t.word_count, t.digest, p)
                            : t.word_count == 0 && t.digest == ws_prepass_packet_guard(nullptr, 0).digest)
                return &t;
        }
    }
    return nullptr;
}

WsScreenTag *screen_packet(uint32_t node, int32_t anchor, int32_t period, int32_t tile)
{
    NodeCommand c;
    if (ws_mode == 0 || !node_ok(node) || !command_words(node + 4, c.words, &c.count))
        return nullptr;
    // Keyed by the node itself, unlike read_node, so the lookup has to step back 4 bytes from the
    // packet's source.
    const uint32_t key = psx_gpu_packet_key(node);
    if (key == 0)
        return nullptr;
    const uint32_t f = ws_frame();
    WsScreenTag &t = insert_slot(ws_tags, key, f, kProbes);
    // Resets the whole slot, so strip or stretch values of an earlier tag do not survive into this
    // one.
    t = WsScreenTag{};
    t.key = key;
    t.frame = f;
    t.anchor = anchor;
    t.strip_period = period;
    t.strip_tile = tile;
    t.guarded = 1;
    const WsPacketGuard g = ws_prepass_packet_guard(c.words, c.count);
    t.word_count = g.word_count;
    t.digest = g.digest;
    return &t;
}

// Finds or claims the role slot of a node. Roles carry no digest, so a lookup goes by key and age
// alone. Setting a HUD side and then the world flag on one node in the same frame keeps both.
WsPrimitiveRole *role_slot(uint32_t node)
{
    const uint32_t key = psx_gpu_packet_key(node);
    if (key == 0)
        return nullptr;
    const uint32_t f = ws_frame();
    WsPrimitiveRole &r = insert_slot(ws_primitive_roles, key, f, kRoleProbes);
    // Both roles hold on one packet only within one frame: a slot from another frame or key starts over.
    if (r.key != key || r.frame != f) {
        r.hud_side = 0;
        r.world = 0;
    }
    r.key = key;
    r.frame = f;
    return &r;
}

} // namespace

// Counts words from the opcode bits of the PlayStation GPU's GP0 commands. Taggers rely on it to
// know how far to read, so a wrong count would spoil both the range check and the digest.
int32_t ws_gp0_word_count(uint8_t op)
{
    if (op < 0x20)
        return op == 0x02 ? 3 : 1;
    if (op < 0x40) {
        // Bit 3 selects a quad, bit 2 adds a texture word per vertex, and bit 4 adds a colour for
        // each vertex after the first. 0x28 gives 1 + 4 = 5, 0x38 gives 1 + 4 + 3 = 8 and 0x3C
        // gives 1 + 8 + 3 = 12.
        const int32_t n = (op & 0x08) ? 4 : 3;
        return 1 + n * ((op & 0x04) ? 2 : 1) + ((op & 0x10) ? n - 1 : 0);
    }
    if (op < 0x60) {
        if (op & 0x08)
            return 0; // polyline: ended by a terminator word, no fixed count
        return (op & 0x10) ? 4 : 3;
    }
    if (op < 0x80)
        return 2 + ((op & 0x04) ? 1 : 0) + (((op >> 3) & 3) == 0 ? 1 : 0);
    // VRAM copies take 4 words. For VRAM transfers the 3 words are the header alone, without the
    // pixel data.
    if (op < 0xE0)
        return op < 0xA0 ? 4 : 3;
    return 1;
}

// Hashes each word from its low byte up, then mixes in the count. With count 0 the words are not
// touched, so a null pointer is allowed. Tagging and lookup must both use this function for their
// digests to agree.
WsPacketGuard ws_prepass_packet_guard(const uint32_t *words, uint32_t count)
{
    uint64_t h = kFnvBasis;
    for (uint32_t i = 0; i < count; i++)
        for (int b = 0; b < 4; b++)
            h = (h ^ ((words[i] >> (8 * b)) & 0xFFu)) * kFnvPrime;
    h = (h ^ count) * kFnvPrime;
    return WsPacketGuard{count, h};
}

int ws_explicit_cmp_u32(const void *a, const void *b)
{
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    // Compares instead of subtracting, because the difference of two 32-bit unsigned values, such
    // as 0 and 0xFFFFFFFF, does not fit the sign of an int.
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- Tagging ----

int gpu_ws_tag_hud_prim(uint32_t node, int32_t side)
{
    // Counted before the checks, so the calls are the accepted and the refused ones together.
    s_stats.hud.calls++;
    NodeCommand c;
    // HUD tags are accepted in wide native mode and also whenever a horizontal ratio is
    // configured; the other guarded node taggers using read_node need the native mode.
    if (!(native_wide_wider() || ws_xnum != ws_xden) || !read_node(node, &c)) {
        s_stats.hud.refused++;
        return 0;
    }
    store_entry(ws_hud_anchor_tags, c, side);
    s_stats.hud.last_tag_frame = ws_frame();
    return 1;
}

int gpu_ws_tag_background_prim(uint32_t node)
{
    s_stats.background.calls++;
    NodeCommand c;
    // Takes opaque polygons and the two textured rectangle opcodes. Bit 0x02000000 is
    // semi-transparency, so 0x2C passes and 0x2E does not.
    const bool ok = native_wide_wider() && read_node(node, &c) &&
                    ((c.op >= 0x20 && c.op <= 0x3F && !(c.words[0] & 0x02000000u)) || rect_opcode(c.op));
    if (!ok) {
        s_stats.background.refused++;
        return 0;
    }
    store_entry(ws_background_tags, c, 0);
    // This flag and the frame let the stretch and composite queries answer without scanning the
    // table.
    ws_background_tags_used = 1;
    ws_background_tag_frame = ws_frame();
    s_stats.background.last_tag_frame = ws_frame();
    return 1;
}

int gpu_ws_tag_black_reveal_rect(uint32_t node)
{
    NodeCommand c;
    if (!native_wide_wider() || !read_node(node, &c) || !rect_opcode(c.op))
        return 0;
    store_entry(ws_reveal_clear_tags, c, 0);
    return 1;
}

int gpu_ws_tag_repeat_rect(uint32_t node, uint32_t period)
{
    NodeCommand c;
    if (period < 1 || period > 4096 || !native_wide_wider() || !read_node(node, &c) || !rect_opcode(c.op))
        return 0;
    const uint32_t w = c.words[3] & 0xFFFF, h = c.words[3] >> 16, u = c.words[2] & 0xFF;
    // Texture u runs from 0 to 255, so the source strip must end inside it: u = 192 with w = 64
    // reaches 256 and passes, while u = 200 with w = 64 is refused.
    if (w < 1 || w > 256 || h < 1 || h > 511 || u + w > 256)
        return 0;
    const uint32_t f = ws_frame();
    WsRepeatRectTag &e = insert_slot(ws_repeat_rect_tags, c.key, f, kProbes);
    e = WsRepeatRectTag{};
    e.address = c.key;
    e.frame = f;
    e.period = period;
    e.in_use = 1;
    const WsPacketGuard g = ws_prepass_packet_guard(c.words, c.count);
    e.words = g.word_count;
    e.hash = g.digest;
    return 1;
}

int gpu_ws_tag_screen_mask_quad(uint32_t node)
{
    NodeCommand c;
    // Flat untextured quads only, opaque or semi-transparent, at five words each.
    if (!native_wide_wider() || !read_node(node, &c) || c.count != 5 || !(c.op == 0x28 || c.op == 0x2A))
        return 0;
    store_entry(ws_screen_mask_tags, c, 0);
    return 1;
}

int gpu_ws_tag_radial_screen_mask_quad(uint32_t node, float scale)
{
    NodeCommand c;
    // The finite test is needed because NaN would pass both range comparisons.
    if (!std::isfinite(scale) || scale < 1.0f || scale > 64.0f || !native_wide_wider() || !read_node(node, &c))
        return 0;
    // Flat quads have 5 words and shaded ones 8. Other commands are refused before a slot is
    // taken, so they cannot push out another tag.
    const bool flat = c.count == 5 && (c.op == 0x28 || c.op == 0x2A);
    const bool shaded = c.count == 8 && (c.op == 0x38 || c.op == 0x3A);
    if (!flat && !shaded)
        return 0;
    const uint32_t f = ws_frame();
    WsRadialMaskTag &e = insert_slot(ws_radial_screen_mask_tags, c.key, f, kProbes);
    e = WsRadialMaskTag{};
    e.key = c.key;
    e.frame = f;
    e.used = 1;
    const WsPacketGuard g = ws_prepass_packet_guard(c.words, c.count);
    e.word_count = g.word_count;
    e.digest = g.digest;
    e.scale = scale;
    return 1;
}

int gpu_ws_tag_screen_prim(uint32_t node, int32_t anchor) { return screen_packet(node, anchor, 0, 0) != nullptr; }

int gpu_ws_tag_tiled_strip(uint32_t node, int32_t anchor, int32_t period, int32_t tile)
{
    // The period may not be shorter than the tile: tile 32 with period 64 passes, and with period
    // 16 it is refused.
    if (tile < 1 || tile > 256 || period < tile || period > 4096)
        return 0;
    return screen_packet(node, anchor, period, tile) != nullptr;
}

int gpu_ws_tag_stretched_prim(uint32_t node, int32_t x0, int32_t x1, int32_t left_pivot, int32_t right_pivot)
{
    if (x0 >= x1)
        return 0;
    // The left pivot doubles as the anchor, so queries that read just the anchor still get a
    // usable value.
    WsScreenTag *t = screen_packet(node, left_pivot, 0, 0);
    if (!t)
        return 0;
    t->stretch_x0 = x0;
    t->stretch_x1 = x1;
    t->left_pivot = left_pivot;
    t->right_pivot = right_pivot;
    return 1;
}

int gpu_ws_tag_hud_primitive(uint32_t node, int32_t side)
{
    WsPrimitiveRole *r = role_slot(node);
    if (!r)
        return 0;
    // Only the direction is kept: -40 becomes -1, and 0 clears the side.
    r->hud_side = sign_of(side);
    return 1;
}

int gpu_ws_tag_world_primitive(uint32_t node, int32_t world)
{
    WsPrimitiveRole *r = role_slot(node);
    if (!r)
        return 0;
    r->world = world != 0;
    return 1;
}

// Guest-code callback: the node address comes in the first argument register, and the anchor from
// the configured guest address. The tag stays unguarded, so screen_tag_match accepts it by key and
// age in either try.
int psx_ws_sprite_tag(CPUState *cpu)
{
    if (!cpu || ws_mode == 0 || ws_anchor_addr_cfg == 0)
        return 0;
    const uint32_t key = psx_gpu_packet_key(cpu->gpr[4]);
    if (key == 0)
        return 0;
    const uint32_t f = ws_frame();
    WsScreenTag &t = insert_slot(ws_tags, key, f, kProbes);
    t = WsScreenTag{};
    t.key = key;
    t.frame = f;
    // The low half-word is sign extended, so 0xFFF0 becomes an anchor of -16.
    t.anchor = int16_t(psx_read_word(ws_anchor_addr_cfg) & 0xFFFF);
    ws_last_tag_stamp = int32_t(f);
    return 1;
}

// Zeroed memory means a free slot in each table, whether it uses a flag or key 0, so a plain fill
// empties them.
void gpu_ws_clear_tag_tables()
{
    std::memset(ws_tags, 0, sizeof ws_tags);
    std::memset(ws_hud_anchor_tags, 0, sizeof ws_hud_anchor_tags);
    std::memset(ws_background_tags, 0, sizeof ws_background_tags);
    std::memset(ws_reveal_clear_tags, 0, sizeof ws_reveal_clear_tags);
    std::memset(ws_screen_mask_tags, 0, sizeof ws_screen_mask_tags);
    std::memset(ws_radial_screen_mask_tags, 0, sizeof ws_radial_screen_mask_tags);
    std::memset(ws_repeat_rect_tags, 0, sizeof ws_repeat_rect_tags);
    std::memset(ws_primitive_roles, 0, sizeof ws_primitive_roles);
    ws_background_tags_used = 0;
    ws_background_tag_frame = 0;
}

void ws_tags_reset_for_tests()
{
    gpu_ws_clear_tag_tables();
    s_stats = TagCounters{};
}

// ---- Draw-time queries ----

int ws_hud_anchor_lookup_result(const void *table, uint32_t key, int32_t words, uint32_t frame, int32_t *side_out)
{
    // The table must hold kWsTagEntries entries of WsTagEntry; its type is not checked.
    const WsTagEntry *t = static_cast<const WsTagEntry *>(table);
    const uint32_t home = home_slot(key, kWsTagEntries);
    for (int i = 0; i < kProbes; i++) {
        const WsTagEntry &e = t[(home + uint32_t(i)) % kWsTagEntries];
        if (!e.used || e.key != key)
            continue;
        // The first entry with the key decides. A stale one ends the search, as insert_slot keeps
        // a single entry per key.
        if (!fresh(e.frame, frame))
            return -1;
        const Packet p = current_packet();
        // The tests run in this order so that the digest is computed only over words that the
        // current packet really holds.
        if (words < 0 || words > 16 || e.guard.word_count != uint32_t(words) ||
            (words > p.words) || ws_prepass_packet_guard(p.buffer, uint32_t(words)).digest != e.guard.digest)
            return -2;
        if (side_out)
            *side_out = e.side;
        return 1;
    }
    return 0;
}

int ws_explicit_hud_anchor(int32_t *side_out)
{
    const Packet p = current_packet();
    // Twelve words is the longest fixed-length drawing command, a shaded textured quad.
    if (!has_source(p) || (p.source & 3) || p.words < 1 || p.words > 12 || !packet_memory(p.source, uint32_t(p.words)))
        return 0;
    const uint32_t f = ws_frame();
    int32_t side = 0;
    const int r = ws_hud_anchor_lookup_result(ws_hud_anchor_tags, psx_gpu_packet_key(p.source), p.words, f, &side);
    if (r == 1) {
        s_stats.hud.hits++;
        s_stats.hud.last_hit_frame = f;
        if (side_out)
            *side_out = side;
        return 1;
    }
    // Stale and mismatched tags are counted but returned as 0, so callers see just hit or no hit.
    // The background lookup passes the codes on instead.
    if (r == -1)
        s_stats.hud.stale++;
    if (r == -2)
        s_stats.hud.mismatched++;
    return 0;
}

// A background tag for the current packet (hit 1; stale -1 and mismatch -2 counted; else 0).
int ws_background_tag_lookup()
{
    const Packet p = current_packet();
    // Accepts sources in the first 2 MB of physical memory, whereas the HUD lookup also takes the
    // mod GPU-DMA arena.
    if (!has_source(p) || (p.source & 3) || p.words < 1 || p.words > 12 || (p.source & 0x1FFFFFFFu) >= 0x200000u)
        return 0;
    const uint32_t f = ws_frame();
    const int r = ws_hud_anchor_lookup_result(ws_background_tags, psx_gpu_packet_key(p.source), p.words, f, nullptr);
    if (r == 1) {
        s_stats.background.hits++;
        s_stats.background.last_hit_frame = f;
    } else if (r == -1) {
        s_stats.background.stale++;
    } else if (r == -2) {
        s_stats.background.mismatched++;
    }
    return r;
}

int psx_ws_prim_is_tagged() { return screen_tag_match(current_packet()) != nullptr; }

// Stricter than screen_tag_match: mode 1, guarded tags and the node key alone. The result points
// into the table, so it holds only until the slot is reused or cleared.
const WsScreenTag *ws_screen_tag()
{
    const Packet p = current_packet();
    if (ws_mode != 1 || ws_xnum == ws_xden || gpu_ws_present_native_43() || !has_source(p))
        return nullptr;
    const uint32_t key = psx_gpu_packet_key(p.source - 4);
    if (key == 0)
        return nullptr;
    const uint32_t f = ws_frame(), home = home_slot(key, kWsTagEntries);
    for (int i = 0; i < kProbes; i++) {
        const WsScreenTag &t = ws_tags[(home + uint32_t(i)) % kWsTagEntries];
        if (t.key == key && t.guarded && fresh(t.frame, f) && guard_matches(t.word_count, t.digest, p))
            return &t;
    }
    return nullptr;
}

int ws_tagged_anchor(int32_t *anchor_out)
{
    const Packet p = current_packet();
    if (ws_xnum == ws_xden || gpu_ws_present_native_43() || !has_source(p))
        return 0;
    // An explicit HUD anchor takes precedence over a screen tag. The call also updates the HUD
    // hit, stale and mismatch counters.
    if (ws_explicit_hud_anchor(nullptr))
        return 0;
    const WsScreenTag *t = screen_tag_match(p);
    if (!t)
        return 0;
    if (anchor_out)
        *anchor_out = t->anchor;
    return 1;
}

// The role slot of the current packet (fresh, key of its node), or null.
static const WsPrimitiveRole *current_role()
{
    const Packet p = current_packet();
    if (!has_source(p))
        return nullptr;
    // Same node key and probe count as role_slot. A role is honoured for two more frames, although
    // tagging in a new frame starts its values over.
    const uint32_t key = psx_gpu_packet_key(p.source - 4);
    if (key == 0)
        return nullptr;
    const uint32_t f = ws_frame(), home = home_slot(key, kWsTagEntries);
    for (int i = 0; i < kRoleProbes; i++) {
        const WsPrimitiveRole &r = ws_primitive_roles[(home + uint32_t(i)) % kWsTagEntries];
        if (r.key == key && fresh(r.frame, f))
            return &r;
    }
    return nullptr;
}

int ws_tagged_world_primitive()
{
    const WsPrimitiveRole *r = current_role();
    return r ? r->world : 0;
}

int32_t ws_role_hud_side()
{
    const WsPrimitiveRole *r = current_role();
    return r ? r->hud_side : 0;
}

// The radial tag of the current packet when fresh and its guard matches, else null.
const WsRadialMaskTag *ws_radial_tag()
{
    const Packet p = current_packet();
    if (!has_source(p))
        return nullptr;
    // Keyed by the command address, as the tagger stored it through read_node. The first entry
    // with that key settles the answer.
    const uint32_t key = psx_gpu_packet_key(p.source), f = ws_frame();
    const uint32_t home = home_slot(key, kWsRadialEntries);
    for (int i = 0; i < kProbes; i++) {
        const WsRadialMaskTag &t = ws_radial_screen_mask_tags[(home + uint32_t(i)) % kWsRadialEntries];
        if (t.used && t.key == key)
            return fresh(t.frame, f) && guard_matches(t.word_count, t.digest, p) ? &t : nullptr;
    }
    return nullptr;
}

int gpu_ws_background_stretch_active()
{
    // True while the latest accepted background tag is at most two frames old, and off while
    // native 4:3 is shown.
    return ws_background_tags_used && ws_mode == 2 && !gpu_ws_present_native_43() &&
           fresh(ws_background_tag_frame, ws_frame());
}

int gpu_ws_background_requires_full_composite()
{
    // No age test here: once a background tag has been accepted this stays true, in mode 2 with a
    // wide aspect, until the tables are cleared.
    return ws_background_tags_used && ws_mode == 2 && ws_wider_than_43();
}

void gpu_ws_get_tag_stats(WsTagStats *hud, WsTagStats *background)
{
    if (hud)
        *hud = s_stats.hud;
    if (background)
        *background = s_stats.background;
}
