// netplay_rules: pad normalisation, BIOS settlement, transport decision and seat mapping.
#include "snapshots/netplay_rules.h"

#include <cstdio>
#include <cstring>

namespace {

// Analog axes this close to the centre count as centred on the wire.
constexpr uint8_t kDeadLow = 105, kDeadHigh = 151, kCentre = 128;

uint8_t dead_zone(uint8_t v) { return (v >= kDeadLow && v <= kDeadHigh) ? kCentre : v; }

bool usable(const NetplayBiosItem &it) { return it.present && it.has_dump && it.dump_crc != 0; }

// CRC-32s of four console BIOS dumps (the 512 KiB images as dumped) and their models.
struct KnownBios {
    uint32_t crc;
    const char *model;
};
constexpr KnownBios kKnownBios[] = {
    {0x37157331u, "SCPH-1001"},
    {0x8D8CB7E4u, "SCPH-5501"},
    {0xD786F0B9u, "SCPH-5552"},
    {0xFF3EEB8Cu, "SCPH-5500"},
};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(char c)
{
    if (c <= '9')
        return uint32_t(c - '0');
    return uint32_t((c | 0x20) - 'a' + 10);
}

} // namespace

void psx_netplay_normalize_pad(uint8_t &kind, uint8_t &lx, uint8_t &ly, uint8_t &rx, uint8_t &ry, uint8_t &flags)
{
    flags = 1;
    if (kind > 3)
        kind = 0;
    if (kind == 0) {
        lx = ly = rx = ry = kCentre;
        return;
    }
    lx = dead_zone(lx);
    if (kind == 3)
        return;
    ly = dead_zone(ly);
    rx = dead_zone(rx);
    ry = dead_zone(ry);
}

void netplay_bios_settle(NetplayBiosResult *out, const NetplayBiosItem *items, int count)
{
    if (!out)
        return;
    *out = NetplayBiosResult{0, 0, -1, -1};
    if (!items || count <= 0)
        return;
    bool agree = true;
    int first_usable = -1;
    for (int i = 0; i < count && agree; ++i) {
        if (!usable(items[i])) {
            out->first = i;
            agree = false;
        } else if (first_usable < 0) {
            first_usable = i;
        } else if (items[i].dump_crc != items[first_usable].dump_crc) {
            out->first = first_usable;
            out->second = i;
            agree = false;
        }
    }
    bool all_open = true, any_prefers_open = false, any_insists = false;
    for (int i = 0; i < count; ++i) {
        const NetplayBiosItem &it = items[i];
        if (!it.present)
            continue;
        all_open = all_open && it.has_openbios;
        any_prefers_open = any_prefers_open || it.prefers_openbios;
        any_insists = any_insists || (it.insists_on_dump && !it.prefers_openbios && it.has_dump);
    }
    if (agree) {
        out->first = out->second = -1;
        if (any_insists || !any_prefers_open || !all_open) {
            out->decision = 1;
            out->crc = items[0].dump_crc;
        }
        return;
    }
    if (!all_open) {
        out->decision = 2;
        return;
    }
    out->first = out->second = -1;
}

const char *netplay_bios_token(int kind)
{
    if (kind == 0)
        return "openbios";
    if (kind == 1)
        return "scph1001";
    return "";
}

void netplay_bios_format_crc(uint32_t crc, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (crc == 0)
        buffer[0] = '\0';
    else
        std::snprintf(buffer, size, "%08x", crc);
}

uint32_t netplay_bios_parse_crc(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        if (!hex_digit(text[i]))
            return 0;
        v = v << 4 | hex_value(text[i]);
    }
    for (const char *p = text + 8; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return 0;
    return v;
}

void netplay_bios_describe_crc(uint32_t crc, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    for (const KnownBios &k : kKnownBios) {
        if (k.crc == crc) {
            std::snprintf(buffer, size, "%s", k.model);
            return;
        }
    }
    std::snprintf(buffer, size, "BIOS %08x", crc);
}

void netplay_bios_describe_refusal(const NetplayBiosResult *result, const NetplayBiosItem *items, int count,
                                   char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    const bool both = result && items && result->first >= 0 && result->second >= 0 && result->first < count &&
                      result->second < count;
    if (!both) {
        std::snprintf(buffer, size, "%s",
                      "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                      "OpenBIOS.");
        return;
    }
    char a[32], b[32];
    netplay_bios_describe_crc(items[result->first].dump_crc, a, sizeof a);
    netplay_bios_describe_crc(items[result->second].dump_crc, b, sizeof b);
    std::snprintf(buffer, size,
                  "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS "
                  "dump.",
                  a, b);
}

int psx_transport_decide(int transport, int a, int b, int c, int d, int e, int f)
{
    constexpr int kIce = 1, kLan = 2;
    if (a)
        return (transport != kLan && f) ? 2 : -1;
    if (b || transport == kLan)
        return 0;
    if (c || d)
        return e ? 0 : -1;
    return (transport == kIce && f) ? 1 : 0;
}

int psx_ice_hub_map_seats(const int32_t *slot_ids, int by_id, int slot_count, int offset, const int32_t *seats,
                          int seat_count, int32_t *map, int32_t *error)
{
    auto fail = [&](int32_t e) {
        if (error)
            *error = e;
        return -1;
    };
    if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !map ||
        (by_id && !slot_ids))
        return fail(1);
    bool taken[32] = {};
    for (int i = 0; i < seat_count; ++i) {
        int32_t slot = -1;
        if (by_id) {
            if (seats[i] < 0)
                return fail(2);
            for (int k = 0; k < i; ++k)
                if (seats[k] == seats[i])
                    return fail(3);
            for (int j = 1; j < slot_count && slot < 0; ++j)
                if (slot_ids[j] == seats[i])
                    slot = j;
            if (slot < 0)
                return fail(2);
        } else {
            if (seats[i] < 0)
                return fail(2);
            const int64_t s = int64_t(seats[i]) + (offset ? 1 : 0);
            if (s < 1 || s > slot_count - 1)
                return fail(2);
            slot = int32_t(s);
        }
        if (taken[slot])
            return fail(3);
        taken[slot] = true;
        map[i] = slot;
    }
    for (int j = 1; j < slot_count; ++j)
        if (!taken[j])
            return fail(4);
    if (error)
        *error = 0;
    return 0;
}

const char *psx_ice_hub_map_error_text(int error)
{
    switch (error) {
    case 0: return "ok";
    case 1: return "bad arguments";
    case 2: return "a connected seat holds no session slot";
    case 3: return "two connections for one seat";
    case 4: return "a session slot has no connection";
    default: return "unknown";
    }
}
