// Widescreen primitive tags, the linked-list pre-pass over an ordering table in guest RAM, UI
// grouping and the draw-time UI transforms. Digests were computed independently with python3 (FNV-1a
// 64 from 0x14650fb0739d0383 over the words' bytes, then the word count); anchors and scaled
// coordinates by hand from the thirds rule and the 3:4 ratio of 16:9.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "geometry/widescreen.h"
#include "runtime/core/machine.h"
#include "runtime/core/psx_abi.h"
#include "tests/runtime/core/interp_test_support.h"
#include "tests/test_temp.h"

namespace {

// The one command the fake GPU is executing. execute() fills it and f_packet() hands it to the
// layer, so a draw-time lookup sees whatever was put here last. Until the first execute() it is
// empty: zero words and an all-ones source. The buffer holds 16 words and execute() does not check
// the length, so callers keep within that.
struct FakePacket {
    uint32_t source = 0xFFFFFFFFu;
    int32_t words = 0;
    uint32_t buf[16] = {};
};
FakePacket g_pkt;
WsDisplay g_display{0, 0, 320, 240, 0, 0};

void f_display(WsDisplay *out) { *out = g_display; }
// The edges are inclusive, so 319 and 239 describe the full 320 x 240 area.
void f_area(int32_t *l, int32_t *t, int32_t *r, int32_t *b)
{
    *l = 0;
    *t = 0;
    *r = 319;
    *b = 239;
}
// Hands out a pointer into g_pkt rather than a copy, so a test that edits g_pkt.buf after
// execute() changes what the next lookup reads.
void f_packet(uint32_t *s, int32_t *w, const uint32_t **b)
{
    *s = g_pkt.source;
    *w = g_pkt.words;
    *b = g_pkt.buf;
}
WsMachineHooks fake_hooks()
{
    // Value initialisation leaves the hooks that are not set below null.
    WsMachineHooks h{};
    h.display = f_display;
    h.draw_area = f_area;
    h.packet = f_packet;
    return h;
}
// Kept at namespace scope because the layer is given its address in SetUp and must find it there
// until TearDown.
const WsMachineHooks kHooks = fake_hooks();

// The mask folds an address into the 2 MB of guest RAM, so 0x80010000 and 0x00010000 reach the
// same word. Nothing here marks the word as changed; tests rely on the layer reading RAM itself.
void poke(uint32_t addr, uint32_t w) { std::memcpy(g_psx_ram + (addr & 0x1FFFFF), &w, 4); }
uint32_t peek(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (addr & 0x1FFFFF), 4);
    return w;
}

// Writes an ordering-table node: header (word count, next) then the words.
void node(uint32_t addr, uint32_t next, const std::vector<uint32_t> &words)
{
    // The count goes in the top byte and the link in the low 24 bits: four words with next
    // 0xFFFFFF, the end of the list, give 0x04FFFFFF.
    poke(addr, uint32_t(words.size()) << 24 | (next & 0xFFFFFF));
    for (size_t i = 0; i < words.size(); i++)
        poke(addr + 4 + 4 * uint32_t(i), words[i]);
}

// The GPU executing the command at addr (as read from RAM now).
void execute(uint32_t addr, int32_t words)
{
    // The address is that of the command word, which is the node's address plus 4 for the first
    // command of a node. The words are copied, so a later poke() does not alter the packet being
    // executed.
    g_pkt.source = addr;
    g_pkt.words = words;
    for (int32_t i = 0; i < words; i++)
        g_pkt.buf[i] = peek(addr + 4 * uint32_t(i));
}

// Gives each test a fresh layer that reads the fake display, drawing area and packet. Widescreen
// itself starts unconfigured: a test picks its mode by calling projection() or native_wide().
class WsTags : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override
    {
        interp_test_reset(cpu);
        // Frame 10 is the stamp that most tags in these tests receive, and it leaves room to step
        // back to frame 9.
        s_frame_count = 10;
        g_pkt = FakePacket{};
        g_display = WsDisplay{0, 0, 320, 240, 0, 0};
        gpu_ws_set_machine_hooks(&kHooks);
        gpu_ws_reset_for_tests();
    }
    void TearDown() override
    {
        // The reset runs while the hooks are still installed, and they are removed after it, so
        // the next fixture starts with none.
        gpu_ws_reset_for_tests();
        gpu_ws_set_machine_hooks(nullptr);
    }
    // Mode 1 at 16:9 squashes by 3:4, so anchors and scaled coordinates can be checked. Full 2D
    // lets the frame count as gameplay without any 3D.
    static void projection()
    {
        gpu_ws_set_full_2d(true);
        gpu_ws_configure(16, 9, 0, 0, 1);
    }
    // Mode 2 widens the picture itself and keeps the ratio at 1:1.
    static void native_wide()
    {
        gpu_ws_set_full_2d(true);
        gpu_ws_configure(16, 9, 0, 0, 2);
    }
};

// A textured rectangle of variable size: colour and opcode 0x64, position (16, 32), texture word
// with u and v 0, then size 32 x 16.
const std::vector<uint32_t> kTexRect = {0x64808080u, 0x00200010u, 0x7FC00000u, 0x00100020u};

TEST_F(WsTags, GuardDigest)
{
    // With no words to hash, the digest still differs from the seed because the word count is
    // folded in. A null pointer is fine at length zero.
    EXPECT_EQ(ws_prepass_packet_guard(nullptr, 0).digest, 0x44bd2bd473ccf799ull);
    const WsPacketGuard g = ws_prepass_packet_guard(kTexRect.data(), 4);
    EXPECT_EQ(g.word_count, 4u);
    EXPECT_EQ(g.digest, 0x70bb9691f88173feull);
}

// The tag is stamped at frame 10 and matches at ages 0, 1 and 2. Age 3 is too old, and frame 9
// lies before the stamp.
TEST_F(WsTags, TagLivesThreeFrames)
{
    projection();
    node(0x80010000u, 0xFFFFFF, kTexRect);
    // Tagging takes the node's address while the GPU reports the command's, 4 bytes on, so the
    // layer has to bridge the header.
    ASSERT_EQ(gpu_ws_tag_screen_prim(0x80010000u, 40), 1);
    execute(0x80010004u, 4);
    struct Row {
        uint64_t frame;
        int tagged;
    } rows[] = {{10, 1}, {11, 1}, {12, 1}, {13, 0}, {9, 0}};
    for (const Row &r : rows) {
        s_frame_count = r.frame;
        EXPECT_EQ(psx_ws_prim_is_tagged(), r.tagged) << "frame " << r.frame;
    }
    // A stamp from the future never matches and is always replaceable.
    s_frame_count = 12;
    // Frame 12 is queried again after the misses at 13 and 9, which shows that a failed lookup
    // does not erase the tag.
    int32_t anchor = 0;
    EXPECT_EQ(ws_tagged_anchor(&anchor), 1);
    EXPECT_EQ(anchor, 40);
    EXPECT_NE(ws_screen_tag(), nullptr);
}

// The guard digest ties a tag to the packet's contents as well as its address. A lookup returns 1
// for a hit, -2 for a fresh tag whose packet has changed and -1 when no fresh tag exists.
TEST_F(WsTags, ChangedPacketIsMismatchedNotHit)
{
    projection();
    node(0x80010000u, 0xFFFFFF, kTexRect);
    ASSERT_EQ(gpu_ws_tag_hud_prim(0x80010000u, -5), 1);
    execute(0x80010004u, 4);
    int32_t side = 0;
    // The key is the command's physical address: 0x80010000 + 4, masked to 0x10004.
    EXPECT_EQ(ws_hud_anchor_lookup_result(ws_hud_anchor_tags, 0x10004, 4, 10, &side), 1);
    EXPECT_EQ(side, -1) << "the sign of the side is stored";
    EXPECT_EQ(ws_explicit_hud_anchor(&side), 1);
    g_pkt.buf[1] = 0x00200011u; // the game reused the slot for another sprite
    EXPECT_EQ(ws_hud_anchor_lookup_result(ws_hud_anchor_tags, 0x10004, 4, 10, nullptr), -2);
    EXPECT_EQ(ws_explicit_hud_anchor(nullptr), 0);
    // At frame 13 the tag is three frames old. The packet is still the changed one, yet the answer
    // is -1 and not -2, so age is judged before the digest.
    EXPECT_EQ(ws_hud_anchor_lookup_result(ws_hud_anchor_tags, 0x10004, 4, 13, nullptr), -1);
    WsTagStats hud{}, bg{};
    gpu_ws_get_tag_stats(&hud, &bg);
    // Two lookups above hit and two saw the changed packet, but each counter stands at 1: of the
    // direct lookup and ws_explicit_hud_anchor(), one kind does not count.
    EXPECT_EQ(hud.calls, 1u);
    EXPECT_EQ(hud.hits, 1u);
    EXPECT_EQ(hud.mismatched, 1u);
    EXPECT_EQ(bg.calls, 0u);
}

TEST_F(WsTags, ProbingRetagAndOverflow)
{
    projection();
    // Nine commands whose keys share one home slot (keys 0x4000 apart).
    std::vector<uint32_t> keys;
    // A slot is the key divided by 4, modulo 4096. Keys 0x4000 bytes apart are 4096 words apart
    // and so collide: 0x20004 and 0x24004 both give slot 1.
    for (uint32_t k = 0; k < 9; k++) {
        const uint32_t n = 0x80020000u + k * 0x4000u;
        node(n, 0xFFFFFF, kTexRect);
        keys.push_back((n + 4) & 0x1FFFFF);
    }
    const uint32_t home = (keys[0] >> 2) & 0xFFF;
    for (uint32_t k = 0; k < 8; k++)
        ASSERT_EQ(gpu_ws_tag_hud_prim(0x80020000u + k * 0x4000u, 1), 1);
    // Colliding keys take the next slots in order, so eight of them fill home to home + 7.
    for (uint32_t k = 0; k < 8; k++)
        EXPECT_EQ(ws_hud_anchor_tags[(home + k) & 0xFFF].key, keys[k]) << "probe " << k;
    // Retagging in the same frame keeps the slot.
    ASSERT_EQ(gpu_ws_tag_hud_prim(0x80020000u + 3 * 0x4000u, -1), 1);
    // The side changed in place and the neighbour is untouched, so the retag neither took a second
    // slot nor pushed another key out.
    EXPECT_EQ(ws_hud_anchor_tags[(home + 3) & 0xFFF].side, -1);
    EXPECT_EQ(ws_hud_anchor_tags[(home + 4) & 0xFFF].key, keys[4]);
    // A ninth key with every probe fresh overwrites the home slot.
    ASSERT_EQ(gpu_ws_tag_hud_prim(0x80020000u + 8 * 0x4000u, 1), 1);
    // The first key's tag is lost here. The probe length is bounded at eight, so a full run of
    // fresh slots costs the oldest home entry rather than a longer search.
    EXPECT_EQ(ws_hud_anchor_tags[home].key, keys[8]);
    // Three frames on, an old probe past home is the victim instead (the last old one).
    s_frame_count = 13;
    node(0x80020000u + 9 * 0x4000u, 0xFFFFFF, kTexRect);
    // All eight slots are now three frames old, as the ninth key was also stamped at frame 10. The
    // scan settles on the last expired one, home + 7, and not on home.
    ASSERT_EQ(gpu_ws_tag_hud_prim(0x80020000u + 9 * 0x4000u, 1), 1);
    EXPECT_EQ(ws_hud_anchor_tags[(home + 7) & 0xFFF].key, (0x80020000u + 9 * 0x4000u + 4) & 0x1FFFFF);
}

// Each setter must turn down a bad argument or an unsuitable command without leaving a partial
// entry. The calls run while the table below is being initialised, in the order listed, and the
// results are checked afterwards. For the node at the top, 0xFFFFFFFC + 4 wraps round to 0.
TEST_F(WsTags, RefusalsStoreNothing)
{
    native_wide();
    node(0x80010000u, 0xFFFFFF, kTexRect);                                         // u 0, w 32, h 16
    node(0x80011000u, 0xFFFFFF, {0x64808080u, 0x00200010u, 0x7FC00000u, 0x00100101u}); // w 257
    node(0x80012000u, 0xFFFFFF, {0x64808080u, 0x00200010u, 0x7FC00000u, 0x02000020u}); // h 512
    node(0x80013000u, 0xFFFFFF, {0x64808080u, 0x00200010u, 0x7FC000E1u, 0x00100020u}); // u 225 + 32 = 257
    node(0x80014000u, 0xFFFFFF, {0x28000000u, 0, 0x00000140u, 0x00F00000u, 0x00F00140u}); // flat quad
    node(0x80015000u, 0xFFFFFF, {0x40FFFFFFu, 0, 0x00100010u});                        // line
    node(0x80016000u, 0xFFFFFF, {0xE1000400u});                                        // draw mode
    struct Row {
        const char *what;
        int result;
    } rows[] = {
        {"repeat period 0", gpu_ws_tag_repeat_rect(0x80010000u, 0)},
        {"repeat period 4097", gpu_ws_tag_repeat_rect(0x80010000u, 4097)},
        {"repeat width 257", gpu_ws_tag_repeat_rect(0x80011000u, 64)},
        {"repeat height 512", gpu_ws_tag_repeat_rect(0x80012000u, 64)},
        {"repeat u + width 257", gpu_ws_tag_repeat_rect(0x80013000u, 64)},
        {"radial scale 0.5", gpu_ws_tag_radial_screen_mask_quad(0x80014000u, 0.5f)},
        {"radial scale 65", gpu_ws_tag_radial_screen_mask_quad(0x80014000u, 65.0f)},
        {"radial scale NaN", gpu_ws_tag_radial_screen_mask_quad(0x80014000u, std::nanf(""))},
        {"stretched x0 = x1", gpu_ws_tag_stretched_prim(0x80010000u, 50, 50, 0, 320)},
        {"misaligned node", gpu_ws_tag_hud_prim(0x80010002u, 1)},
        {"node at the top", gpu_ws_tag_hud_prim(0xFFFFFFFCu, 1)},
        {"not a drawing command", gpu_ws_tag_hud_prim(0x80016000u, 1)},
        {"screen mask on a rectangle", gpu_ws_tag_screen_mask_quad(0x80010000u)},
        {"background on a line", gpu_ws_tag_background_prim(0x80015000u)},
        {"tiled strip tile 0", gpu_ws_tag_tiled_strip(0x80010000u, 0, 64, 0)},
        {"tiled strip period below tile", gpu_ws_tag_tiled_strip(0x80010000u, 0, 8, 16)},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.result, 0) << r.what;
    // A zero return alone would not prove that nothing was written, so the two tables are scanned
    // entry by entry before any accepted call fills them.
    for (const WsRepeatRectTag &t : ws_repeat_rect_tags)
        EXPECT_EQ(t.in_use, 0);
    for (const WsRadialMaskTag &t : ws_radial_screen_mask_tags)
        EXPECT_EQ(t.used, 0);
    // The accepted forms of the same calls.
    EXPECT_EQ(gpu_ws_tag_repeat_rect(0x80010000u, 4096), 1);
    // The scale limit is inclusive: 64 passes where 65 was refused, just as a period of 4096
    // passes where 4097 did not.
    EXPECT_EQ(gpu_ws_tag_radial_screen_mask_quad(0x80014000u, 64.0f), 1);
    EXPECT_EQ(gpu_ws_tag_screen_mask_quad(0x80014000u), 1);
    EXPECT_EQ(gpu_ws_tag_background_prim(0x80010000u), 1);
    // Both flags follow from the background tag accepted on the line above.
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 1);
    EXPECT_EQ(gpu_ws_background_stretch_active(), 1);
    // Off, nothing is tagged at all.
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(gpu_ws_tag_screen_prim(0x80010000u, 0), 0);
    EXPECT_EQ(gpu_ws_tag_hud_prim(0x80010000u, 1), 0);
}

TEST_F(WsTags, SpriteTagFoundOnTheSecondTryInBothModes)
{
    for (int mode : {1, 2}) {
        // Each mode starts from an empty layer, so a tag left by mode 1 cannot make mode 2 pass.
        gpu_ws_reset_for_tests();
        gpu_ws_set_full_2d(true);
        gpu_ws_configure(16, 9, 0x80030000u, 0, mode);
        // The pivot is the low halfword read as signed: 0xFFF0 is -16, which comes back below as
        // the anchor.
        poke(0x80030000u, 0x0000FFF0u); // pivot x -16
        node(0x80010000u, 0xFFFFFF, kTexRect);
        cpu.gpr[4] = 0x80010004u; // a0: the packet's command
        ASSERT_EQ(psx_ws_sprite_tag(&cpu), 1);
        execute(0x80010004u, 4);
        EXPECT_EQ(psx_ws_prim_is_tagged(), 1) << "mode " << mode;
        EXPECT_EQ(ws_screen_tag(), nullptr) << "sprite tags are unguarded";
        if (mode != 1)
            continue; // native-wide keeps the ratio 1: no anchor scaling
        int32_t anchor = 0;
        EXPECT_EQ(ws_tagged_anchor(&anchor), 1);
        EXPECT_EQ(anchor, -16);
    }
}

// HUD and world roles for one node live in a single entry, so setting one within a frame keeps the
// other, while the first call of a later frame clears both. No widescreen mode is configured here;
// the roles are recorded regardless.
TEST_F(WsTags, RolesShareOneSlotWithinAFrame)
{
    node(0x80010000u, 0xFFFFFF, kTexRect);
    ASSERT_EQ(gpu_ws_tag_hud_primitive(0x80010000u, 7), 1);
    ASSERT_EQ(gpu_ws_tag_world_primitive(0x80010000u, 1), 1);
    execute(0x80010004u, 4);
    EXPECT_EQ(ws_tagged_world_primitive(), 1);
    s_frame_count = 11;
    ASSERT_EQ(gpu_ws_tag_world_primitive(0x80010000u, 0), 1);
    // Roles are indexed by the node's own address, without the 4 bytes added for the command:
    // 0x10000 / 4 modulo 4096 is slot 0.
    const uint32_t slot = (0x10000u >> 2) & 0xFFF;
    EXPECT_EQ(ws_primitive_roles[slot].hud_side, 0) << "a new frame starts the roles over";
    EXPECT_EQ(ws_tagged_world_primitive(), 0);
    EXPECT_EQ(gpu_ws_tag_world_primitive(0, 1), 0) << "key 0 is never stored";
}

// ---- Pre-pass ----

constexpr uint32_t kOt = 0x80040000u;

// An ordering table of three ranks: a world quad (rank 0), a panel behind the HUD (rank 1), the HUD
// (rank 2: an icon on the panel and a sprite at the right edge).
void build_hud_list()
{
    // The nodes without words, e0, e1 and e2, are the table's entries, and passing one starts a
    // new rank. The nodes between them carry the commands of the rank just opened.
    const uint32_t e0 = kOt, world = kOt + 0x100, e1 = kOt + 0x200, panel = kOt + 0x300, e2 = kOt + 0x400,
                   hud = kOt + 0x500;
    node(e0, world, {});
    // A flat quad covering x 110 to 210 and y 30 to 130, well away from the panel and the HUD.
    node(world, e1, {0x28202020u, 0x001E006Eu, 0x001E00D2u, 0x0082006Eu, 0x008200D2u});
    node(e1, panel, {});
    node(panel, e2, {0x60404040u, 0x00C80008u, 0x001E0064u});
    node(e2, hud, {});
    // One node with two commands: a 4-word sprite at (12, 205) starting at +4, and an 8 x 8 sprite
    // at (300, 10) starting at +0x14.
    node(hud, 0xFFFFFF, {0x64808080u, 0x00CD000Cu, 0x7FC00000u, 0x00100010u, 0x74808080u, 0x000A012Cu, 0x7FC00000u});
}

// Adds automatic UI squashing in projection mode, so the pre-pass collects candidates and the
// draw-time transforms have the 3:4 ratio to apply.
class WsPrepass : public WsTags {
protected:
    void SetUp() override
    {
        WsTags::SetUp();
        gpu_ws_set_auto_ui_squash(true);
        projection();
    }
};

TEST_F(WsPrepass, KeepsTheTopRankHudAndItsBackingPanel)
{
    build_hud_list();
    gpu_ws_prepass_linked_list(kOt);
    // The panel, the icon and the right-hand sprite remain. The panel is in a lower rank than the
    // HUD and survives because it backs the icon.
    ASSERT_EQ(ws_ui_prepass_count, 3u);
    EXPECT_EQ(ws_ui_prepass_rank, 2);
    WsUiPrepassStats st{};
    gpu_ws_ui_prepass_stats(&st);
    EXPECT_EQ(st.reject[5], 1u) << "the world quad is dropped by rank";
    EXPECT_EQ(st.reject[7], 1u) << "one backing panel kept";
    struct Row {
        uint8_t op;
        int32_t x, w, y, h, anchor_x, anchor_y;
    } rows[] = {
        {0x60, 8, 100, 200, 30, 0, 230},  // panel: its group 8..108 lies in the left third
        {0x64, 12, 16, 205, 16, 0, 230},  // icon on the panel: same group, bottom half
        {0x74, 300, 8, 10, 8, 320, 10},   // sprite in the right third, top half
    };
    for (const Row &r : rows) {
        const WsUiCandidate *c = nullptr;
        // Candidates are found by opcode, so these checks do not depend on the order in which the
        // pre-pass stores them.
        for (uint32_t i = 0; i < ws_ui_prepass_count; i++)
            if (ws_ui_prepass[i].op == r.op)
                c = &ws_ui_prepass[i];
        ASSERT_NE(c, nullptr) << std::hex << int(r.op);
        EXPECT_EQ(c->x, r.x);
        EXPECT_EQ(c->w, r.w);
        EXPECT_EQ(c->y, r.y);
        EXPECT_EQ(c->h, r.h);
        EXPECT_EQ(c->anchor_x, r.anchor_x) << std::hex << int(r.op);
        // The icon alone would end at y 221. Its anchor of 230 is the panel's bottom edge, which
        // shows that the group's bounds decide and not the item's own.
        EXPECT_EQ(c->anchor_y, r.anchor_y) << std::hex << int(r.op);
    }
    // Draw time: the icon keeps its 4:3 size about the left edge; the sprite about the right edge.
    execute(kOt + 0x504, 4);
    int32_t x = 12, y = 205, w = 16, h = 16;
    ASSERT_EQ(ws_auto_ui_transform_rect(&x, &y, &w, &h), 1);
    EXPECT_EQ(x, 9); // 12 * 3/4
    EXPECT_EQ(w, 12);
    // The second command of the same node: 0x504 plus the icon's four words.
    execute(kOt + 0x514, 3);
    x = 300;
    y = 10;
    h = 8;
    // A fixed-size sprite has no width word to change, so the scaled width comes back as the
    // return value.
    EXPECT_EQ(ws_sprt_fixed_transform(&x, &y, 8, &h), 6); // (8 * 3 + 2) / 4
    EXPECT_EQ(x, 305);                                     // 320 + round(-20 * 3/4)
}

TEST_F(WsPrepass, RejectionsByReason)
{
    // Only empty nodes.
    node(kOt, kOt + 0x10, {});
    node(kOt + 0x10, 0xFFFFFF, {});
    gpu_ws_prepass_linked_list(kOt);
    EXPECT_EQ(ws_ui_prepass_count, 0u);
    // Rank 0xFFFF stands for no result, as opposed to rank 0, which is a real one.
    EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
    // A zero-width rectangle and a line.
    node(kOt, kOt + 0x10, {});
    // The first three words are a rectangle of width 0 and height 16, the next three a line.
    // Neither can become a candidate, each for its own reason.
    node(kOt + 0x10, 0xFFFFFF, {0x60FFFFFFu, 0x00100010u, 0x00100000u, 0x40FFFFFFu, 0x00000000u, 0x00100010u});
    gpu_ws_prepass_linked_list(kOt);
    WsUiPrepassStats st{};
    gpu_ws_ui_prepass_stats(&st);
    EXPECT_EQ(st.reject[2], 1u) << "degenerate";
    EXPECT_EQ(st.reject[0], 1u) << "opcode";
    // A list longer than the node index: one capacity rejection and no candidates.
    for (uint32_t i = 0; i <= kWsUiPrepassNodeCap; i++)
        node(0x80100000u + 8 * i, i == kWsUiPrepassNodeCap ? 0xFFFFFF : 0x100000u + 8 * (i + 1), {});
    gpu_ws_prepass_linked_list(0x80100000u);
    gpu_ws_ui_prepass_stats(&st);
    EXPECT_EQ(st.reject[4], 1u);
    EXPECT_EQ(ws_ui_prepass_count, 0u);
    // Running out of room discards the whole walk, including the nodes already indexed, instead of
    // keeping a partial result.
    EXPECT_EQ(ws_ui_prepass_node_count, 0u);
}

// The pre-pass looks at the list before the real walk does, so its result holds as long as the
// guest leaves the nodes alone. The validate calls stand in for that walk and compare each node
// with what was recorded.
TEST_F(WsPrepass, GuestRewritingANodeDropsTheResult)
{
    build_hud_list();
    gpu_ws_prepass_linked_list(kOt);
    ASSERT_GT(ws_ui_prepass_count, 0u);
    // The walk reaches the nodes unchanged ...
    gpu_ws_validate_linked_list_header(kOt, peek(kOt));
    gpu_ws_validate_linked_list_node(kOt + 0x300, 3);
    EXPECT_GT(ws_ui_prepass_count, 0u);
    // ... until the guest moved the HUD's icon before its node was walked.
    poke(kOt + 0x508, 0x00CD000Du);
    gpu_ws_validate_linked_list_node(kOt + 0x500, 7);
    // One changed node drops every candidate, the unchanged panel too.
    EXPECT_EQ(ws_ui_prepass_count, 0u);
    EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
    WsUiPrepassStats st{};
    gpu_ws_ui_prepass_stats(&st);
    // The counters are indexed from zero, so reason 5 is counted in entry 4.
    EXPECT_EQ(st.stale_why[4], 1u) << "reason 5: node digest changed";
    EXPECT_EQ(st.reject[6], 1u);
    EXPECT_EQ(st.stale_addr, (kOt + 0x500) & 0x1FFFFF);
}

TEST_F(WsPrepass, OffOrNarrowDoesNothing)
{
    build_hud_list();
    // Replaces the mode set up by the fixture but leaves automatic squashing on, so the switch
    // alone must not start a pre-pass.
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_prepass_linked_list(kOt);
    EXPECT_EQ(ws_ui_prepass_count, 0u);
    EXPECT_EQ(ws_ui_prepass_node_count, 0u);
}

// ---- Grouping ----

TEST(WsUiGroup, ThirdsGapsAndDense)
{
    // The key stands for an item's look, and equal keys may join across a gap. Fields not set here
    // stay zero.
    auto item = [](uint32_t key, int32_t x, int32_t w, int32_t y, int32_t h) {
        WsUiCandidate c{};
        c.key = key;
        c.x = x;
        c.w = w;
        c.y = y;
        c.h = h;
        return c;
    };
    // W = 360: centres at 120 and 240 are exactly on the thirds (c6 = 2W and 4W): both centre.
    std::vector<WsUiCandidate> v = {item(1, 112, 16, 0, 8), item(2, 232, 16, 100, 8), item(3, 0, 10, 200, 8)};
    // Item one has its centre at 112 + 8 = 120, so c6 is 720 = 2 x 360. Moved to x 111, as below,
    // c6 is 714 and the item belongs to the left third.
    ws_ui_group_assign(v.data(), 3, 360, 0, 0);
    EXPECT_EQ(v[0].anchor_x, 180);
    EXPECT_EQ(v[1].anchor_x, 180);
    EXPECT_EQ(v[2].anchor_x, 0);
    EXPECT_EQ(ws_ui_anchor_for_bounds(112, 16, 360), 180);
    EXPECT_EQ(ws_ui_anchor_for_bounds(111, 16, 360), 0);
    // Two icons of one look 24 apart join; 25 apart they do not.
    struct Row {
        int32_t gap;
        bool joined;
    } rows[] = {{24, true}, {25, false}};
    for (const Row &r : rows) {
        // The two items with key 7 are separated in the list by one of another look, and
        // vertically by 110 lines. The horizontal gap from 10 to 10 + gap is what settles the
        // join.
        std::vector<WsUiCandidate> g = {item(7, 0, 10, 0, 10), item(9, 200, 10, 60, 10),
                                        item(7, 10 + r.gap, 10, 120, 10)};
        ws_ui_group_assign(g.data(), 3, 320, 0, 0);
        EXPECT_EQ(g[2].root == g[0].root, r.joined) << "gap " << r.gap;
    }
    std::vector<WsUiCandidate> d = {item(1, 0, 8, 0, 8), item(2, 310, 8, 0, 8)};
    // With the fourth argument set, both items anchor to the centre. Judged by thirds they would
    // go to 0 and 320.
    ws_ui_group_assign(d.data(), 2, 320, 1, 0);
    EXPECT_EQ(d[0].anchor_x, 160);
    EXPECT_EQ(d[1].anchor_x, 160);
    EXPECT_EQ(d[1].root, 1);
}

TEST_F(WsPrepass, FullScreenQuadIsNeverSquashed)
{
    build_hud_list();
    // The quad covers the whole screen and shares its node with the icon, so it is in the HUD's
    // rank and must be told apart by its size.
    node(kOt + 0x500, 0xFFFFFF, {0x28000000u, 0, 0x00000140u, 0x00F00000u, 0x00F00140u, 0x64808080u,
                                  0x00CD000Cu, 0x7FC00000u, 0x00100010u});
    gpu_ws_prepass_linked_list(kOt);
    execute(kOt + 0x504, 5);
    int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240};
    ws_auto_ui_transform_quad(xs, ys);
    // Squashed about the centre, the edges would have moved to 40 and 280.
    EXPECT_EQ(xs[0], 0);
    EXPECT_EQ(xs[1], 320);
}

// ---- Debug fragments, parsed by python3 ----

bool python_checks(const std::string &json, const std::string &script)
{
    // A folder of this call's own: CTest runs the tests of this program side by side.
    const vmtest::OwnedDir dir("ws_fragment_");
    const std::string path = (dir / "fragment.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python opens it.
    std::ofstream(path) << json;
    // The script stands between single quotes in the shell, so its own strings have to use double
    // quotes.
    const std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); " + script + "' " + path;
    // Python exits with zero when the text parses and the assertion holds; a syntax error or a
    // failed assertion both make this false.
    return std::system(cmd.c_str()) == 0;
}

TEST_F(WsPrepass, GroupsFragmentIsJson)
{
    char buf[8192];
    ASSERT_GT(psx_ws_ui_groups_json(buf, sizeof buf), 0);
    // Before any pre-pass the fragment must still carry an empty list, so a reader can count on
    // the member being there.
    EXPECT_NE(std::string(buf).find("\"items\":[]"), std::string::npos) << buf;
    build_hud_list();
    gpu_ws_prepass_linked_list(kOt);
    const int32_t n = psx_ws_ui_groups_json(buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The return value is the text's length without the terminating null.
    EXPECT_EQ(size_t(n), std::strlen(buf));
    // The fragment is a run of members without the outer braces, which are added here to make a
    // document of it.
    EXPECT_TRUE(python_checks(std::string("{") + buf + "}",
                              "assert d[\"n\"]==3 and len(d[\"items\"])==3 and d[\"rank\"]==2 and "
                              "d[\"join_gap\"]==24 and d[\"rejected\"][\"rank\"]==1 and d[\"backing_panels\"]==1 and "
                              "len(d[\"rank_dropped\"])==1 and d[\"rank_dropped\"][0][\"op\"]==\"28\" and "
                              "[i[\"anchor\"] for i in d[\"items\"]]==[0,0,320]"));
    // A small buffer is never overrun.
    char small[64];
    const int32_t m = psx_ws_ui_groups_json(small, sizeof small);
    EXPECT_LT(m, 64);
}

TEST_F(WsTags, BackdropRingFragmentKeepsTheLast512)
{
    // 600 notes go into 512 entries, so the oldest one left is number 600 - 512 = 88. The loop
    // index serves as both pc and offset to make that visible.
    for (uint32_t i = 0; i < 600; i++)
        psx_ws_backdrop_ring_note(i, 1, 8, 0x10000u + i, 0xFFFFu, 0, 0, 0, 0, 0);
    std::vector<char> buf(200000);
    const int32_t n = psx_ws_backdrop_ring_json(buf.data(), int32_t(buf.size()));
    ASSERT_GT(n, 0);
    EXPECT_TRUE(python_checks(std::string("{") + buf.data() + "}",
                              "assert d[\"seq\"]==600 and d[\"n\"]==512 and len(d[\"ents\"])==512 and "
                              "int(d[\"ents\"][0][\"pc\"],16)==88 and d[\"ents\"][0][\"o\"]==88 and "
                              "d[\"ents\"][0][\"fin\"]==-1"));
}

// No pre-pass has run, so the rank that the layer holds as 0xFFFF must be reported as -1.
TEST_F(WsTags, DebugSnapshotFragmentIsJson)
{
    projection();
    char buf[4096];
    ASSERT_GT(gpu_ws_debug_json(buf, sizeof buf), 0);
    EXPECT_TRUE(python_checks(std::string("{") + buf + "}",
                              "assert d[\"configured\"]==1 and d[\"active\"]==1 and d[\"mode\"]==1 and "
                              "d[\"squash\"]==[3,4] and d[\"x_margin\"]==53 and d[\"auto_ui\"][\"ot_rank\"]==-1 and "
                              "\"veto\" in d[\"backdrop\"] and len(d[\"aspect_cone\"])==9"));
}

} // namespace
