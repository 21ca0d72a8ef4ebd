// netplay_rules: pad normalisation, BIOS settlement, transport decision and seat mapping.
#include "snapshots/netplay_rules.h"

#include <cstdio>
#include <cstring>

namespace {

// Analog axes this close to the centre count as centred on the wire.
constexpr uint8_t kDeadLow = 105, kDeadHigh = 151, kCentre = 128;

// Both bounds are inclusive and lie 23 from the centre: 105 and 151 become 128, while 104 and 152
// pass through unchanged.
uint8_t dead_zone(uint8_t v) { return (v >= kDeadLow && v <= kDeadHigh) ? kCentre : v; }

// A CRC of 0 counts as no dump, so two players whose CRC was never filled in cannot appear to
// agree.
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

// Must accept a character before hex_value may be asked for its value.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that hex_digit has accepted; anything else gives a meaningless number.
uint32_t hex_value(char c)
{
    // In ASCII the digits sort below both letter ranges, so one comparison separates them.
    if (c <= '9')
        return uint32_t(c - '0');
    // Setting bit 0x20 folds upper case onto lower case: 'F' becomes 'f', and 'f' - 'a' + 10 is
    // 15.
    return uint32_t((c | 0x20) - 'a' + 10);
}

} // namespace

void psx_netplay_normalize_pad(uint8_t &kind, uint8_t &lx, uint8_t &ly, uint8_t &rx, uint8_t &ry, uint8_t &flags)
{
    flags = 1;
    // An unknown kind must be demoted before the test for 0 below, so that its axes are centred
    // too and no raw values are left in the frame.
    if (kind > 3)
        kind = 0;
    if (kind == 0) {
        lx = ly = rx = ry = kCentre;
        return;
    }
    lx = dead_zone(lx);
    // For kind 3 the other three axes keep their exact values, even those close to 128.
    if (kind == 3)
        return;
    ly = dead_zone(ly);
    rx = dead_zone(rx);
    ry = dead_zone(ry);
}

// Works in two passes: the first looks for the earliest player who breaks agreement on one dump,
// the second gathers what the present players have and want. Agreement leads to the dump or
// OpenBIOS, disagreement to OpenBIOS or a refusal.
void netplay_bios_settle(NetplayBiosResult *out, const NetplayBiosItem *items, int count)
{
    // The default written next, decision 0 with no indices, is also the answer for a null or empty
    // list.
    if (!out)
        return;
    *out = NetplayBiosResult{0, 0, -1, -1};
    if (!items || count <= 0)
        return;
    bool agree = true;
    int first_usable = -1;
    // Stops at the first conflict, so while it runs every earlier item is usable and comparing
    // with the first one is enough.
    for (int i = 0; i < count && agree; ++i) {
        // An absent player or one without a usable dump sets only first. The second index stays
        // -1, which makes netplay_bios_describe_refusal choose its general text.
        if (!usable(items[i])) {
            out->first = i;
            agree = false;
        } else if (first_usable < 0) {
            first_usable = i;
        } else if (items[i].dump_crc != items[first_usable].dump_crc) {
            // With CRCs A, A, B the pair reported is 0 and 2: the first holder of the common dump
            // and the first player who differs.
            out->first = first_usable;
            out->second = i;
            agree = false;
        }
    }
    // Absent players are skipped here, so all_open means that everyone present has OpenBIOS; it
    // stays true when nobody is present.
    bool all_open = true, any_prefers_open = false, any_insists = false;
    for (int i = 0; i < count; ++i) {
        const NetplayBiosItem &it = items[i];
        if (!it.present)
            continue;
        all_open = all_open && it.has_openbios;
        any_prefers_open = any_prefers_open || it.prefers_openbios;
        // Insisting counts only for a player who has a dump and does not also prefer OpenBIOS.
        any_insists = any_insists || (it.insists_on_dump && !it.prefers_openbios && it.has_dump);
    }
    if (agree) {
        out->first = out->second = -1;
        // OpenBIOS replaces a dump everyone shares only if someone prefers it, all have it and
        // nobody insists on the dump. If two players share a dump and one prefers OpenBIOS, the
        // decision is 0 when both have it and 1 when one lacks it.
        if (any_insists || !any_prefers_open || !all_open) {
            out->decision = 1;
            // Any item would do: agreement means that all CRCs are equal and not 0.
            out->crc = items[0].dump_crc;
        }
        return;
    }
    // The refusal keeps the indices from the first pass, because the refusal text is built from
    // them.
    if (!all_open) {
        out->decision = 2;
        return;
    }
    // Everyone present can run OpenBIOS, so the differing dumps no longer matter: the decision
    // stays 0 and the indices are cleared.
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

// Zero padding keeps the text at the eight digits netplay_bios_parse_crc demands, so a CRC
// survives the round trip. The whole text needs 9 bytes; a smaller buffer gets a truncated one.
void netplay_bios_format_crc(uint32_t crc, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (crc == 0)
        buffer[0] = '\0';
    else
        std::snprintf(buffer, size, "%08x", crc);
}

// A result of 0 means either unreadable text or eight zeros; callers cannot tell them apart.
uint32_t netplay_bios_parse_crc(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    uint32_t v = 0;
    // The terminator is not a hex digit, so a short text ends the loop before anything beyond it
    // is read.
    for (int i = 0; i < 8; ++i) {
        if (!hex_digit(text[i]))
            return 0;
        // Each digit moves the earlier ones up four bits, so eight digits fill the 32 bits
        // exactly: a final "1f" gives 1, then 1 * 16 + 15 = 31.
        v = v << 4 | hex_value(text[i]);
    }
    // A ninth hex digit is rejected here, not silently dropped.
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
    // Both indices must lie inside the list before items is read; a null argument or a single
    // index leads to the general text.
    const bool both = result && items && result->first >= 0 && result->second >= 0 && result->first < count &&
                      result->second < count;
    if (!both) {
        std::snprintf(buffer, size, "%s",
                      "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                      "OpenBIOS.");
        return;
    }
    // The longest text is the hex fallback, 13 characters and the terminator, so 32 bytes leave
    // room.
    char a[32], b[32];
    netplay_bios_describe_crc(items[result->first].dump_crc, a, sizeof a);
    netplay_bios_describe_crc(items[result->second].dump_crc, b, sizeof b);
    std::snprintf(buffer, size,
                  "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS "
                  "dump.",
                  a, b);
}

// The tests form a fixed priority: a first, then b or LAN, then c or d, and last the configured
// transport.
int psx_transport_decide(int transport, int a, int b, int c, int d, int e, int f)
{
    constexpr int kIce = 1, kLan = 2;
    // LAN combined with a is refused with -1 even when f is set.
    if (a)
        return (transport != kLan && f) ? 2 : -1;
    // Comes before the test of c and d, so on LAN neither these nor e can cause a refusal.
    if (b || transport == kLan)
        return 0;
    if (c || d)
        return e ? 0 : -1;
    // Transport 1 without f falls back to 0 and is not refused.
    return (transport == kIce && f) ? 1 : 0;
}

int psx_ice_hub_map_seats(const int32_t *slot_ids, int by_id, int slot_count, int offset, const int32_t *seats,
                          int seat_count, int32_t *map, int32_t *error)
{
    // A failure after the first seat leaves the entries of map written so far, so map is
    // meaningful only when 0 is returned.
    auto fail = [&](int32_t e) {
        if (error)
            *error = e;
        return -1;
    };
    // The limit of 32 slots is also the size of taken, which keeps every index below within the
    // array.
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
            // Starts at 1 so that the host's slot can never be matched; if an id occurs twice, the
            // lower slot wins.
            for (int j = 1; j < slot_count && slot < 0; ++j)
                if (slot_ids[j] == seats[i])
                    slot = j;
            if (slot < 0)
                return fail(2);
        } else {
            if (seats[i] < 0)
                return fail(2);
            // The sum is made in 64 bits, since adding 1 to the largest int32_t would overflow.
            const int64_t s = int64_t(seats[i]) + (offset ? 1 : 0);
            // With 4 slots and offset set, seats 0 to 2 map to slots 1 to 3 and seat 3 is refused.
            // Without offset, seat 0 would be the host's slot and is refused.
            if (s < 1 || s > slot_count - 1)
                return fail(2);
            slot = int32_t(s);
        }
        // This is where two equal seat numbers are caught when by_id is off.
        if (taken[slot])
            return fail(3);
        taken[slot] = true;
        map[i] = slot;
    }
    // Each seat has taken a different slot, so passing this test means seat_count equals
    // slot_count - 1.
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

// Matches the whole reason exactly; a null or unknown reason gives null, so the caller has to
// supply its own text.
const char *netplay_exit_reason_text(const char *reason)
{
    static const struct {
        const char *reason, *text;
    } kReasons[] = {
        {"netplay_boot_mismatch",
         "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
        {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
        {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
        {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
        {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
        {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
    };
    for (const auto &r : kReasons)
        if (reason && std::strcmp(reason, r.reason) == 0)
            return r.text;
    return nullptr;
}

// The values are literal numbers from several systems, so the result does not depend on the
// platform this is compiled for.
int bind_error_kind(int system_error)
{
    switch (system_error) {
    case 48:
    case 98:
    case 10048: return 1;
    case 13:
    case 10013: return 2;
    case 49:
    case 99:
    case 10049: return 3;
    default: return 0;
    }
}

static bool printable_ascii(const char *text)
{
    if (!text || !*text || std::strlen(text) > 80)
        return false;
    // Bytes above 0x7E fail whether char is signed or not: they are either negative, and so below
    // 0x20, or too large.
    for (const char *p = text; *p; ++p)
        if (*p < 0x20 || *p > 0x7E)
            return false;
    return true;
}

// The causes are tested from general to specific: the missing library, then the code, then for -3
// the stage and the system error.
void netplay_start_failure_text(int code, int library_present, const char *bind, const char *peer, int stage,
                                int system_error, const char *system_text, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!library_present) {
        std::snprintf(buffer, size, "This build has no netplay: it was built without the netplay library.");
        return;
    }
    // Null addresses become empty strings, because strrchr and the %s formats below need a real
    // string.
    bind = bind ? bind : "";
    peer = peer ? peer : "";
    // The longest suffix has 80 characters of system text and an 11-character number, 108
    // characters in all, so it fits.
    char suffix[128];
    if (printable_ascii(system_text))
        std::snprintf(suffix, sizeof suffix, "(system error %d: %s)", system_error, system_text);
    else
        std::snprintf(suffix, sizeof suffix, "(system error %d)", system_error);
    if (code == -4) {
        std::snprintf(buffer, size, "Netplay could not start the online connection.");
        return;
    }
    if (code != -3) {
        std::snprintf(buffer, size, "Netplay could not start (code %d).", code);
        return;
    }
    switch (stage) {
    case 1: {
        // host:port split at the last colon; no host means every address.
        char host[64];
        const char *colon = std::strrchr(bind, ':');
        const size_t host_len = colon ? size_t(colon - bind) : std::strlen(bind);
        // The length is capped at 63 to leave room for the terminator in host.
        std::snprintf(host, sizeof host, "%.*s", int(host_len < 63 ? host_len : 63), bind);
        const char *port = colon ? colon + 1 : "";
        const char *shown = host[0] ? host : "0.0.0.0";
        // The three known kinds explain themselves and show only the error number; the default
        // adds the suffix with the system's own text.
        switch (bind_error_kind(system_error)) {
        case 2:
            std::snprintf(buffer, size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does "
                          "not allow this port. Choose another port and start again.",
                          port, shown, system_error);
            return;
        case 1:
            std::snprintf(buffer, size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                          "operating system holds that port. Choose another port and start again.",
                          port, shown, system_error);
            return;
        case 3:
            std::snprintf(buffer, size,
                          "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                          "computer's addresses. Check the listen address and start again.",
                          shown, system_error);
            return;
        default:
            std::snprintf(buffer, size, "Netplay could not open UDP port %.5s on %.15s %s.", port, shown, suffix);
            return;
        }
    }
    case 3: std::snprintf(buffer, size, "Netplay could not open a network socket %s.", suffix); return;
    case 2:
        std::snprintf(buffer, size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.",
                      bind);
        return;
    case 4:
        std::snprintf(buffer, size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                      peer);
        return;
    default: std::snprintf(buffer, size, "Netplay could not start its connection on %.60s.", bind); return;
    }
}

// The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 0x00000100 it is
// 0x200, or 512 ms.
bool netplay_boot_mismatch_final(uint32_t start_ms, uint32_t now_ms, uint32_t limit_ms)
{
    return start_ms != 0 && now_ms - start_ms >= limit_ms;
}
