// The working pieces of the netplay interface: pad normalisation, BIOS settlement and its texts,
// the transport decision, the seat mapping, the texts of a session's end and of a failed start, the
// answers that are more than a zero, the lobby's empty match record and the offline Start-button
// diagnostics, and the release of both pads into a session's canonical state. Expected values are
// worked out by hand from the interface's rules, one row per rule.
#include "snapshots/netplay_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/machine.h"
#include "input/sio.h"
#include "snapshots/netplay.h"
#include "snapshots/netplay_offline.h"

namespace {

// The dead zone is inclusive at both ends: a byte from 105 to 151 becomes 128, at most 23 away
// from it, while 104 and 152 pass unchanged. Kinds 1 and 2 get it on all four axes, kind 3 on the
// first axis only. Kind 0 has its axes overwritten with 128, and kind 9, which is none of these,
// is rewritten to 0 and treated the same way.
TEST(NetplayPad, NormalisationByKind)
{
    struct Row {
        const char *name;
        uint8_t kind, axes[4];
        uint8_t want_kind, want[4];
    } rows[] = {
        {"analog dead zone edges", 1, {104, 105, 151, 152}, 1, {104, 128, 128, 152}},
        {"second analog kind", 2, {105, 200, 0, 151}, 2, {128, 200, 0, 128}},
        {"neGcon: only the first axis", 3, {130, 130, 130, 130}, 3, {128, 130, 130, 130}},
        {"digital centres all", 0, {0, 255, 10, 20}, 0, {128, 128, 128, 128}},
        {"unknown kind is digital", 9, {1, 2, 3, 4}, 0, {128, 128, 128, 128}},
    };
    for (const Row &r : rows) {
        // The call changes its arguments in place, so the row is copied into locals first and
        // stays intact for the comparisons. flags starts at 0 so that the 1 expected below can
        // only come from the call.
        uint8_t kind = r.kind, a = r.axes[0], b = r.axes[1], c = r.axes[2], d = r.axes[3], flags = 0;
        psx_netplay_normalize_pad(kind, a, b, c, d, flags);
        EXPECT_EQ(kind, r.want_kind) << r.name;
        // As ints the axes print as plain numbers when the comparison fails, and one comparison
        // shows the four together.
        EXPECT_EQ((std::vector<int>{a, b, c, d}),
                  (std::vector<int>{r.want[0], r.want[1], r.want[2], r.want[3]}))
            << r.name;
        // The flag is expected for every kind, digital and unknown ones included, whether or not
        // an axis was moved.
        EXPECT_EQ(flags, 1) << r.name;
    }
}

// Builds the item of a player who has a dump with this CRC. The initialiser goes by position: the
// second value says whether the player has the open BIOS, the third that there is a dump, then
// come the preference for the open BIOS, the CRC and the insistence on the dump. A field added in
// the middle of NetplayBiosItem would shift these without an error.
NetplayBiosItem dump(uint32_t crc, bool open = false, bool prefers = false, bool insists = false)
{
    return NetplayBiosItem{1, open ? 1u : 0u, 1, prefers ? 1u : 0u, crc, insists ? 1u : 0u};
}

// Decision 0 is the open BIOS, 1 the common dump and 2 a refusal. With equal CRCs the dump wins
// unless somebody prefers the open BIOS, everyone has it and nobody insists on the dump. With
// differing or absent dumps the open BIOS is taken if everyone has it, otherwise the session is
// refused.
TEST(NetplayBios, Settlement)
{
    const NetplayBiosItem none{1, 1, 0, 0, 0, 0}; // open BIOS only
    struct Row {
        const char *name;
        std::vector<NetplayBiosItem> items;
        // In order: decision, CRC, first and second. The CRC is nonzero only for decision 1. On a
        // refusal first and second are item indexes: 0 and 1 for two dumps that clash, 1 and -1
        // when item 1 has no dump. In the other decisions both are -1.
        NetplayBiosResult want;
    } rows[] = {
        {"same dump, nobody prefers open", {dump(0xAA), dump(0xAA)}, {1, 0xAA, -1, -1}},
        {"same dump, all have and prefer open", {dump(0xAA, true, true), dump(0xAA, true)}, {0, 0, -1, -1}},
        {"same dump, one insists", {dump(0xAA, true, true), dump(0xAA, true, false, true)}, {1, 0xAA, -1, -1}},
        {"same dump, prefers open but one lacks it", {dump(0xAA, true, true), dump(0xAA)}, {1, 0xAA, -1, -1}},
        {"different dumps, not all open", {dump(0xAA), dump(0xBB, true)}, {2, 0, 0, 1}},
        {"different dumps, all open", {dump(0xAA, true), dump(0xBB, true)}, {0, 0, -1, -1}},
        {"second has no dump, not all open", {dump(0xAA), NetplayBiosItem{1, 0, 0, 0, 0, 0}}, {2, 0, 1, -1}},
        {"first has no dump, all open", {none, dump(0xAA, true)}, {0, 0, -1, -1}},
    };
    for (const Row &r : rows) {
        // Zeroed, first and second hold 0, which is a valid item index, so the rows that want -1
        // also check that the settlement writes them.
        NetplayBiosResult got{};
        netplay_bios_settle(&got, r.items.data(), int(r.items.size()));
        EXPECT_EQ(got.decision, r.want.decision) << r.name;
        EXPECT_EQ(got.crc, r.want.crc) << r.name;
        EXPECT_EQ(got.first, r.want.first) << r.name;
        EXPECT_EQ(got.second, r.want.second) << r.name;
    }
}

// The tokens follow the decision numbers: 0 and 1 name a BIOS, and a refusal (2) has the empty
// string, not a null pointer.
TEST(NetplayBios, Texts)
{
    EXPECT_STREQ(netplay_bios_token(0), "openbios");
    EXPECT_STREQ(netplay_bios_token(1), "scph1001");
    EXPECT_STREQ(netplay_bios_token(2), "");
    char b[160];
    netplay_bios_format_crc(0x0000ABCDu, b, sizeof b);
    EXPECT_STREQ(b, "0000abcd");
    // CRC 0 stands for no CRC and gives an empty text, not eight zeros.
    netplay_bios_format_crc(0, b, sizeof b);
    EXPECT_STREQ(b, "");
    // Blanks, tabs and line ends around the number are dropped and either letter case is accepted,
    // but what remains must be exactly eight hex digits. Seven, nine, or a stray letter in or
    // after them give 0, the same value that means no CRC.
    const struct {
        const char *text;
        uint32_t want;
    } crcs[] = {{" 1234abCD\n", 0x1234ABCDu}, {"\t00000001 \r\n", 1}, {"123456789", 0}, {"1234567", 0},
                {"1234567g", 0}, {"12345678x", 0}, {"", 0}};
    for (const auto &c : crcs)
        EXPECT_EQ(netplay_bios_parse_crc(c.text), c.want) << '"' << c.text << '"';
    // A recognised CRC is described by its model name; another one falls back to BIOS and its
    // eight digits.
    netplay_bios_describe_crc(0x37157331u, b, sizeof b);
    EXPECT_STREQ(b, "SCPH-1001");
    netplay_bios_describe_crc(0x12345678u, b, sizeof b);
    EXPECT_STREQ(b, "BIOS 12345678");

    // Neither item has the open BIOS and the CRCs differ, so the settlement refuses with first 0
    // and second 1. The refusal text then uses these indexes to look up both CRCs in the same
    // items array.
    const NetplayBiosItem items[] = {dump(0x37157331u), dump(0x12345678u)};
    NetplayBiosResult r{};
    netplay_bios_settle(&r, items, 2);
    netplay_bios_describe_refusal(&r, items, 2, b, sizeof b);
    EXPECT_STREQ(b, "Players use different BIOS images (SCPH-1001 and BIOS 12345678), and not everyone has OpenBIOS. "
                    "Use the same BIOS dump.");
    // With second at -1 the result has the form of a refusal over one absent dump, and the text
    // changes to the one that names no image.
    r.second = -1;
    netplay_bios_describe_refusal(&r, items, 2, b, sizeof b);
    EXPECT_STREQ(b, "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                    "OpenBIOS.");
}

TEST(NetplayTransport, Decision)
{
    struct Row {
        int transport, a, b, c, d, e, f, want;
    } rows[] = {
        {0, 1, 0, 0, 0, 0, 1, 2},  {2, 1, 0, 0, 0, 0, 1, -1}, {1, 1, 0, 0, 0, 0, 0, -1},
        {0, 0, 1, 0, 0, 0, 0, 0},  {2, 0, 0, 1, 0, 0, 1, 0},  {0, 0, 0, 1, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0, 0, -1}, {1, 0, 0, 0, 0, 0, 1, 1},  {1, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 1, 0},
    };
    // The rows have no names, so a failure prints the seven inputs run together, transport first:
    // the first row shows as 0100001.
    for (const Row &r : rows)
        EXPECT_EQ(psx_transport_decide(r.transport, r.a, r.b, r.c, r.d, r.e, r.f), r.want)
            << r.transport << r.a << r.b << r.c << r.d << r.e << r.f;
}

// Entry i of the map is the slot found for seats[i]. By number the slot is the seat plus the
// offset, so {0, 1} with offset 1 gives {1, 2}; by id it is the position of the id in ids, so {11,
// 7, 9} gives {3, 1, 2}. The slot must lie below count and be taken once. With count 4, slots 1
// and 2 taken leave slot 3 empty, which is error 4, whereas slot 0 may stay unused.
TEST(NetplaySeats, Mapping)
{
    // The host's id comes first, at slot 0. Looking it up as a seat's id is therefore error 2,
    // although the id is in the list.
    const int32_t ids[] = {100, 7, 9, 11};
    struct Row {
        const char *name;
        bool by_id;
        int count, offset;
        std::vector<int32_t> seats;
        int want_error;
        std::vector<int32_t> want_map;
    } rows[] = {
        {"by number with offset", false, 3, 1, {0, 1}, 0, {1, 2}},
        {"duplicate seat", false, 3, 1, {0, 0}, 3, {}},
        {"by number without offset", false, 3, 0, {2, 1}, 0, {2, 1}},
        {"seat beyond the slots", false, 3, 1, {2}, 2, {}},
        {"negative seat", false, 3, 0, {-1}, 2, {}},
        {"a slot left without a connection", false, 4, 1, {0, 1}, 4, {}},
        {"by id", true, 4, 0, {11, 7, 9}, 0, {3, 1, 2}},
        {"by id: the host's id is no seat's slot", true, 3, 0, {100, 7}, 2, {}},
        {"by id: repeated id", true, 3, 0, {7, 7}, 3, {}},
        {"count below 2", false, 1, 0, {0}, 1, {}},
        {"count above 32", false, 33, 0, {0}, 1, {}},
        {"nine seats", false, 10, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, {}},
    };
    for (const Row &r : rows) {
        std::vector<int32_t> map(r.seats.size() + 1, -7);
        // -7 is no error code, so the comparison below also shows that err is written on success,
        // where it must become 0.
        int32_t err = -7;
        const int got = psx_ice_hub_map_seats(ids, r.by_id, r.count, r.offset, r.seats.data(), int(r.seats.size()),
                                              map.data(), &err);
        // The return value says only whether the mapping worked; which of the errors 1 to 4 it was
        // comes through err.
        EXPECT_EQ(got, r.want_error ? -1 : 0) << r.name;
        EXPECT_EQ(err, r.want_error) << r.name;
        // After an error the contents of the map are not specified here, so they are not compared.
        if (!r.want_error) {
            EXPECT_EQ(std::vector<int32_t>(map.begin(), map.begin() + long(r.seats.size())), r.want_map) << r.name;
        }
    }
    // Seats 7 and 9 would map to slots 1 and 2 if the ids were given, so the error can only come
    // from the null list.
    int32_t err = 0, map[2];
    const int32_t seats[] = {7, 9};
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 1, 3, 0, seats, 2, map, &err), -1) << "by id without ids";
    EXPECT_EQ(err, 1);
    // Indexed by error code. Code 5 lies one past the last error and must give a text too, not a
    // null pointer.
    const char *texts[] = {"ok", "bad arguments", "a connected seat holds no session slot",
                           "two connections for one seat", "a session slot has no connection", "unknown"};
    for (int e = 0; e <= 5; ++e)
        EXPECT_STREQ(psx_ice_hub_map_error_text(e), texts[e]) << e;
}

TEST(NetplayTexts, ExitReasons)
{
    struct Row {
        const char *reason, *text;
    } rows[] = {
        {"netplay_boot_mismatch",
         "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
        {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
        {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
        {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
        {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
        {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
    };
    for (const Row &r : rows)
        EXPECT_STREQ(netplay_exit_reason_text(r.reason), r.text) << r.reason;
    // A failed start is not the end of a match: it has no text here and is worded by
    // netplay_start_failure_text instead. A null reason is accepted and gives null as well.
    EXPECT_EQ(netplay_exit_reason_text("netplay_start_failed"), nullptr);
    EXPECT_EQ(netplay_exit_reason_text(nullptr), nullptr);
}

// The library flag outranks the rest: the first row has a bind error too, yet only the lack of the
// library is told. For code -3 the stage then picks the sentence: 1 the bind, 2 the listen
// address, 3 the socket, 4 the peer, another one a general text.
TEST(NetplayTexts, StartFailures)
{
    struct Row {
        const char *name;
        int code, library, stage, error;
        const char *bind, *peer, *system, *text;
    } rows[] = {
        {"no library", -3, 0, 1, 98, "0.0.0.0:7777", "", "Address in use",
         "This build has no netplay: it was built without the netplay library."},
        {"port not allowed", -3, 1, 1, 13, ":80", "", "x",
         "Netplay could not open UDP port 80 on 0.0.0.0 (system error 13). The operating system does not allow this "
         "port. Choose another port and start again."},
        {"port in use", -3, 1, 1, 10048, "192.168.100.200:7777", "", "x",
         "Netplay could not open UDP port 7777 on 192.168.100.200 (system error 10048). Another program or the "
         "operating system holds that port. Choose another port and start again."},
        {"address not here, host cut to 15", -3, 1, 1, 99, "1234567890123456789:1", "", "x",
         "Netplay could not listen on 123456789012345 (system error 99). That address is not one of this computer's "
         "addresses. Check the listen address and start again."},
        {"other bind error with its text", -3, 1, 1, 5, "h:123456", "", "Input/output error",
         "Netplay could not open UDP port 12345 on h (system error 5: Input/output error)."},
        {"other bind error, text not printable", -3, 1, 1, 5, "h:1", "", "caf\xC3\xA9",
         "Netplay could not open UDP port 1 on h (system error 5)."},
        {"socket", -3, 1, 3, 24, "", "", "Too many open files",
         "Netplay could not open a network socket (system error 24: Too many open files)."},
        {"bad listen address", -3, 1, 2, 0, "nowhere", "", "", "Netplay could not start: \"nowhere\" is not an address "
                                                                  "and a port to listen on."},
        {"bad peer", -3, 1, 4, 0, "", "peer:x", "",
         "Netplay could not start: the other player's address \"peer:x\" could not be used."},
        {"other stage", -3, 1, 9, 0, "b:1", "", "", "Netplay could not start its connection on b:1."},
        {"online", -4, 1, 0, 0, "", "", "", "Netplay could not start the online connection."},
        {"other code", -7, 1, 0, 0, "", "", "", "Netplay could not start (code -7)."},
    };
    for (const Row &r : rows) {
        char text[512];
        netplay_start_failure_text(r.code, r.library, r.bind, r.peer, r.stage, r.error, r.system, text, sizeof text);
        EXPECT_STREQ(text, r.text) << r.name;
    }
    // The pointer starts on a text, so the null expected afterwards shows that the call clears it.
    const char *detail = "x";
    EXPECT_STREQ(netplay_start_failure_text(-3, &detail),
                 "This build has no netplay: it was built without the netplay library.");
    EXPECT_EQ(detail, nullptr);
    // The same three refusals under the error numbers of different systems, those above 10000
    // being Winsock's: 1 is a port already held, 2 a port not allowed, 3 an address that is not
    // this computer's. Anything else is 0 and gets the general bind text.
    const int kinds[][2] = {{48, 1}, {98, 1}, {10048, 1}, {13, 2}, {10013, 2}, {49, 3}, {99, 3}, {10049, 3}, {0, 0}, {111, 0}};
    for (const auto &k : kinds)
        EXPECT_EQ(bind_error_kind(k[0]), k[1]) << k[0];
    // A start time of 0 means that no mismatch was seen, however late it is. Otherwise the
    // mismatch is final once the elapsed time reaches the limit: 100 of 100 is enough, 99 is not.
    EXPECT_FALSE(netplay_boot_mismatch_final(0, 5000, 100)) << "no mismatch";
    EXPECT_TRUE(netplay_boot_mismatch_final(1000, 1100, 100));
    EXPECT_FALSE(netplay_boot_mismatch_final(1000, 1099, 100));
    // The elapsed time is an unsigned 32-bit difference: 0x60 - 0xFFFFFFF0 is 0x70, exactly the
    // limit. Comparing the two times directly would fail here.
    EXPECT_TRUE(netplay_boot_mismatch_final(0xFFFFFFF0u, 0x60u, 0x70u)) << "across the wrap";
}

TEST(NetplayOffline, AnswersAndRecords)
{
    const PsxLobbyMatchCaps *caps = psx_lobby_match_caps();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->matched, 0u);
    EXPECT_EQ(caps->package_count, 0);
    EXPECT_EQ(caps->offer_fingerprint[0], '\0');
    CPUState src{}, dst{};
    src.pc = 0x80010000u;
    src.gpr[4] = 7;
    // The general registers are carried over while pc comes out as 0, although the source has one.
    psx_netplay_rb_cpu_for_present_digest(&dst, &src);
    EXPECT_EQ(dst.gpr[4], 7u);
    EXPECT_EQ(dst.pc, 0u);
    // Nothing is expected of this call but that it returns: a null destination is accepted.
    psx_netplay_rb_cpu_for_present_digest(nullptr, &src);
    EXPECT_EQ(np_sched_wire_for_sim(1234), 1234u);
    const char *reason = nullptr;
    EXPECT_EQ(np_sched_on_remote_miss(3, &reason), 1);
    EXPECT_STREQ(reason, "stub");
    // Pad bits are active low, so 0xFFFF is a pad with nothing pressed. It is written even though
    // the answer is 0; a caller that ignores the answer sees no held buttons.
    uint16_t buttons = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
    EXPECT_EQ(buttons, 0xFFFF);
    char buf[8];
    uint32_t a = 9, b = 9;
    // The size given is 3, not the buffer's 8: two characters of off fit beside the terminator.
    psx_netplay_admit_wait_info(buf, 3, &a, &b);
    EXPECT_STREQ(buf, "of") << "cut and terminated";
    EXPECT_EQ(a + b, 0u);
    EXPECT_EQ(psx_netplay_diag_snapshot(buf, sizeof buf, &a, &b), 0);
    EXPECT_STREQ(buf, "off");
    EXPECT_EQ(psx_lobby_seat_valid(7), 1);
    EXPECT_EQ(psx_lobby_seat_valid(8), 0);
    EXPECT_EQ(psx_lobby_seat_valid(-1), 0);
    char settle[16] = "x", text[8] = "x";
    uint32_t crc = 5;
    // openbios has 8 characters and needs 9 bytes with its terminator. A buffer that is too small
    // is refused here, not filled with a cut text as in the wait info above.
    EXPECT_EQ(psx_lobby_settle_session_bios(settle, 8, &crc, text, sizeof text), -1) << "an 8-byte buffer";
    EXPECT_EQ(psx_lobby_settle_session_bios(settle, 9, &crc, text, sizeof text), 0);
    EXPECT_STREQ(settle, "openbios");
    EXPECT_EQ(crc, 0u);
    EXPECT_STREQ(text, "");
    char err[64];
    EXPECT_EQ(psx_lobby_replay_room("room", err, sizeof err), -1);
    EXPECT_STREQ(err, "this build has no lobby client");
    // The address is looked up at each call, so changing the environment between calls takes
    // effect at once. Without the variable only the scheme of the built-in address is checked; an
    // empty variable must not produce an empty address.
    unsetenv("PSX_NET_LOBBY_URL");
    EXPECT_EQ(std::strncmp(psx_lobby_default_url(), "wss://", 6), 0);
    setenv("PSX_NET_LOBBY_URL", "wss://example.test/lobby", 1);
    EXPECT_STREQ(psx_lobby_default_url(), "wss://example.test/lobby");
    setenv("PSX_NET_LOBBY_URL", "", 1);
    EXPECT_STRNE(psx_lobby_default_url(), "");
    unsetenv("PSX_NET_LOBBY_URL");
}

// The switches are read once, so this test sets them before anything asks.
TEST(NetplayOffline, StartButtonDiagnostics)
{
    setenv("PSX_START_BISECT", "1", 1);
    // This value begins with 1 but is not 1: the switch compares the whole string.
    setenv("PSX_START_BISECT_NO_CATCHUP", "1x", 1);
    setenv("PSX_START_CONSUMER", "1", 1);
    // The capture has to begin before the first question to a switch, because the ON lines are
    // among the output checked below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_start_bisect_enabled(), 1);
    EXPECT_EQ(psx_start_bisect_no_catchup(), 0) << "only exactly 1";
    // A null path is logged as a question mark and the -1 as na. The latch value 5 is logged as 1:
    // it is shown as set or not set, not as a number.
    psx_start_bisect_log(nullptr, 42, -1, 1, 0, 1, 5, 0, 1);
    EXPECT_EQ(psx_start_consumer_offline_frame(), 1u);
    EXPECT_EQ(psx_start_consumer_offline_frame(), 2u);
    // The arguments are slot, tick and buttons. Bit 3 is Start and is active low, so 0xFFF7 means
    // held. A line is printed when the tick or the state of Start differs from the last note.
    psx_start_consumer_note(0, 10, 0xFFFF); // first note: "-"
    psx_start_consumer_note(0, 10, 0xFFFF); // same tick, unchanged: nothing
    psx_start_consumer_note(0, 10, 0xFFF7); // pressed
    psx_start_consumer_note(0, 11, 0xFFF7); // a new tick: "-"
    psx_start_consumer_note(0, 11, 0xFFFF); // released
    psx_start_consumer_note(3, 11, 0xFFFF); // no such slot
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PSX_START_BISECT");
    unsetenv("PSX_START_BISECT_NO_CATCHUP");
    unsetenv("PSX_START_CONSUMER");
    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        lines.push_back(err.substr(at, end - at));
        at = end + 1;
    }
    // Two ON lines, one bisect sample and four of the six notes make seven. This is an ASSERT
    // because the checks below index lines up to 6.
    ASSERT_EQ(lines.size(), 7u) << err;
    EXPECT_EQ(lines[0], "velmorath: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start "
                        "sample; hold Start 1s offline + online; compare streams)");
    // wall_ms is the monotonic clock: everything around it is fixed.
    const std::string head = "velmorath: start-bisect n=1 mode=offline path=? wall_ms=";
    EXPECT_EQ(lines[1].substr(0, head.size()), head);
    EXPECT_NE(lines[1].find(" sim=42 sdl=na cap=1 deb=0 sio=1 latch=1 tip_hold=0 resim=1"), std::string::npos) << lines[1];
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(lines[2].rfind("velmorath: start-consumer ON (PSX_START_CONSUMER=1", 0), 0u);
    const char *edges[] = {"n=1 mode=offline sim=10 slot=0 start=0 edge=- buttons=ffff",
                           "n=2 mode=offline sim=10 slot=0 start=1 edge=\xE2\x86\x93 buttons=fff7",
                           "n=3 mode=offline sim=11 slot=0 start=1 edge=- buttons=fff7",
                           "n=4 mode=offline sim=11 slot=0 start=0 edge=\xE2\x86\x91 buttons=ffff"};
    // The notes' lines follow the first three. Their arrows are UTF-8, down for a press and up for
    // a release; the space after the last escape is needed, since the b of buttons would otherwise
    // be read as another hex digit.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[size_t(3 + i)].rfind(std::string("velmorath: start-consumer ") + edges[i] + " wall_ms=", 0), 0u)
            << lines[size_t(3 + i)];
        // The wall time in the middle varies, so the end is checked separately: the last 8
        // characters are exactly the length of the expected text.
        EXPECT_EQ(lines[size_t(3 + i)].substr(lines[size_t(3 + i)].size() - 8), " resim=0");
    }
}

// Both pads, whatever they were (analog with the sticks off centre, buttons held, not configurable,
// unplugged), come out connected, digital, released, sticks centred, configurable and unlocked.
TEST(NetplayOffline, ReleasePadsCanonicalisesBothPorts)
{
    machine_assemble();
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 1, 0x10, 0xF0, 0x20, 0xE0);
    // Clears bits 3 and 14, which gives 0xBFF7: two buttons held, as a cleared bit means pressed.
    sio_set_pad_state_slot(0, 0xFFFF & ~0x4008);
    sio_set_pad_config_capable(0, 0);
    // Port 1 starts from the opposite case: unplugged, yet with analog sticks at their extremes
    // and, with 0x0000, all sixteen buttons held. The release must not skip a port because nothing
    // is connected to it.
    sio_set_pad_connected(1, 0);
    sio_set_pad_analog(1, 1, 0x00, 0xFF, 0x00, 0xFF);
    sio_set_pad_state_slot(1, 0x0000);
    psx_netplay_release_pads();
    for (int port = 0; port < 2; ++port) {
        EXPECT_EQ(sio_get_pad_connected(port), 1) << port;
        EXPECT_EQ(sio_get_pad_analog(port), 0) << port;
        EXPECT_EQ(uint16_t(sio_get_pad_buttons_slot(port)), 0xFFFFu) << port;
        uint8_t sticks[4];
        sio_get_pad_sticks(port, sticks);
        // 0x80 is 128, the same centre that the pad normalisation writes.
        EXPECT_EQ((std::vector<int>{sticks[0], sticks[1], sticks[2], sticks[3]}),
                  (std::vector<int>{0x80, 0x80, 0x80, 0x80}))
            << port;
        // Port 0 was made not configurable above, so the 1 shows that the release restores the
        // capability.
        EXPECT_EQ(sio_get_pad_config_capable(port), 1) << port;
        EXPECT_EQ(sio_get_pad_in_config(port), 0) << port;
        EXPECT_EQ(sio_get_pad_mode_locked(port), 0) << port;
    }
}

} // namespace
