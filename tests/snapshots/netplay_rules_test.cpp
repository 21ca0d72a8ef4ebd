// The working pieces of the netplay interface: pad normalisation, BIOS settlement and its texts,
// the transport decision and the seat mapping. Expected values are worked out by hand from the
// interface's rules, one row per rule.
#include "snapshots/netplay_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
        uint8_t kind = r.kind, a = r.axes[0], b = r.axes[1], c = r.axes[2], d = r.axes[3], flags = 0;
        psx_netplay_normalize_pad(kind, a, b, c, d, flags);
        EXPECT_EQ(kind, r.want_kind) << r.name;
        EXPECT_EQ((std::vector<int>{a, b, c, d}),
                  (std::vector<int>{r.want[0], r.want[1], r.want[2], r.want[3]}))
            << r.name;
        EXPECT_EQ(flags, 1) << r.name;
    }
}

NetplayBiosItem dump(uint32_t crc, bool open = false, bool prefers = false, bool insists = false)
{
    return NetplayBiosItem{1, open ? 1u : 0u, 1, prefers ? 1u : 0u, crc, insists ? 1u : 0u};
}

TEST(NetplayBios, Settlement)
{
    const NetplayBiosItem none{1, 1, 0, 0, 0, 0}; // open BIOS only
    struct Row {
        const char *name;
        std::vector<NetplayBiosItem> items;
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
        NetplayBiosResult got{};
        netplay_bios_settle(&got, r.items.data(), int(r.items.size()));
        EXPECT_EQ(got.decision, r.want.decision) << r.name;
        EXPECT_EQ(got.crc, r.want.crc) << r.name;
        EXPECT_EQ(got.first, r.want.first) << r.name;
        EXPECT_EQ(got.second, r.want.second) << r.name;
    }
}

TEST(NetplayBios, Texts)
{
    EXPECT_STREQ(netplay_bios_token(0), "openbios");
    EXPECT_STREQ(netplay_bios_token(1), "scph1001");
    EXPECT_STREQ(netplay_bios_token(2), "");
    char b[160];
    netplay_bios_format_crc(0x0000ABCDu, b, sizeof b);
    EXPECT_STREQ(b, "0000abcd");
    netplay_bios_format_crc(0, b, sizeof b);
    EXPECT_STREQ(b, "");
    const struct {
        const char *text;
        uint32_t want;
    } crcs[] = {{" 1234abCD\n", 0x1234ABCDu}, {"\t00000001 \r\n", 1}, {"123456789", 0}, {"1234567", 0},
                {"1234567g", 0}, {"12345678x", 0}, {"", 0}};
    for (const auto &c : crcs)
        EXPECT_EQ(netplay_bios_parse_crc(c.text), c.want) << '"' << c.text << '"';
    netplay_bios_describe_crc(0x37157331u, b, sizeof b);
    EXPECT_STREQ(b, "SCPH-1001");
    netplay_bios_describe_crc(0x12345678u, b, sizeof b);
    EXPECT_STREQ(b, "BIOS 12345678");

    const NetplayBiosItem items[] = {dump(0x37157331u), dump(0x12345678u)};
    NetplayBiosResult r{};
    netplay_bios_settle(&r, items, 2);
    netplay_bios_describe_refusal(&r, items, 2, b, sizeof b);
    EXPECT_STREQ(b, "Players use different BIOS images (SCPH-1001 and BIOS 12345678), and not everyone has OpenBIOS. "
                    "Use the same BIOS dump.");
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
    for (const Row &r : rows)
        EXPECT_EQ(psx_transport_decide(r.transport, r.a, r.b, r.c, r.d, r.e, r.f), r.want)
            << r.transport << r.a << r.b << r.c << r.d << r.e << r.f;
}

TEST(NetplaySeats, Mapping)
{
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
        int32_t err = -7;
        const int got = psx_ice_hub_map_seats(ids, r.by_id, r.count, r.offset, r.seats.data(), int(r.seats.size()),
                                              map.data(), &err);
        EXPECT_EQ(got, r.want_error ? -1 : 0) << r.name;
        EXPECT_EQ(err, r.want_error) << r.name;
        if (!r.want_error) {
            EXPECT_EQ(std::vector<int32_t>(map.begin(), map.begin() + long(r.seats.size())), r.want_map) << r.name;
        }
    }
    int32_t err = 0, map[2];
    const int32_t seats[] = {7, 9};
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 1, 3, 0, seats, 2, map, &err), -1) << "by id without ids";
    EXPECT_EQ(err, 1);
    const char *texts[] = {"ok", "bad arguments", "a connected seat holds no session slot",
                           "two connections for one seat", "a session slot has no connection", "unknown"};
    for (int e = 0; e <= 5; ++e)
        EXPECT_STREQ(psx_ice_hub_map_error_text(e), texts[e]) << e;
}

} // namespace
