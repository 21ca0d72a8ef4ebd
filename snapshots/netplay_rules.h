// netplay_rules: the pieces of the netplay interface that do real work although sessions are
// compiled out of this build: pad normalisation, the BIOS settlement between players and its
// texts, the transport decision, the mapping of connected seats onto session slots, and the
// players' texts of a session's end and of a start that failed. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>

// One pad frame made canonical for the wire: marked valid, a kind above 3 taken as digital, a
// digital pad's axes centred, and for the analog kinds (1, 2) every axis within 105..151 snapped to
// 128 (for a neGcon, kind 3, only the first axis). The fields are those of the pad record.
void psx_netplay_normalize_pad(uint8_t &kind, uint8_t &lx, uint8_t &ly, uint8_t &rx, uint8_t &ry, uint8_t &flags);

// ---- BIOS settlement ----
// One player's BIOS situation, in seat order (24 bytes).
struct NetplayBiosItem {
    uint32_t present;
    uint32_t has_openbios;
    uint32_t has_dump;
    uint32_t prefers_openbios;
    uint32_t dump_crc;
    uint32_t insists_on_dump;
};
// The decision: 0 use the open BIOS, 1 use the common dump (crc), 2 refuse; indices name the
// players that disagree (-1 when not set).
struct NetplayBiosResult {
    int32_t decision;
    uint32_t crc;
    int32_t first;
    int32_t second;
};
void netplay_bios_settle(NetplayBiosResult *out, const NetplayBiosItem *items, int count);
// "openbios" for 0, "scph1001" for 1, "" otherwise.
const char *netplay_bios_token(int kind);
// "%08x" of crc into buffer, or "" for 0.
void netplay_bios_format_crc(uint32_t crc, char *buffer, size_t size);
// Exactly eight hex digits after leading spaces and tabs, then only trailing whitespace; else 0.
uint32_t netplay_bios_parse_crc(const char *text);
// The console model of a known BIOS dump, else "BIOS %08x".
void netplay_bios_describe_crc(uint32_t crc, char *buffer, size_t size);
// The player-facing text of a refusal (decision 2).
void netplay_bios_describe_refusal(const NetplayBiosResult *result, const NetplayBiosItem *items, int count,
                                   char *buffer, size_t size);

// ---- Transport and seats ----
// -1, 0, 1 or 2 from the configured transport (0 default, 1 ICE, 2 LAN) and six conditions.
int psx_transport_decide(int transport, int a, int b, int c, int d, int e, int f);
// Maps seat_count connected seats onto session slots 1..slot_count-1 (slot 0 is the host's), by
// the seats' slot ids (by_id) or by number (plus 1 with offset). 0 with map filled, or -1 with
// *error: 1 bad arguments, 2 a seat holds no slot, 3 two connections for one seat, 4 a slot has
// no connection.
int psx_ice_hub_map_seats(const int32_t *slot_ids, int by_id, int slot_count, int offset, const int32_t *seats,
                          int seat_count, int32_t *map, int32_t *error);
const char *psx_ice_hub_map_error_text(int error);

// ---- Texts of a session's end and of a failed start ----
// The player's text for a session's exit reason ("netplay_peer_disconnect", ...), or null.
const char *netplay_exit_reason_text(const char *reason);
// The kind of a socket error: 1 address in use, 2 not allowed, 3 address not available, 0 other.
int bind_error_kind(int system_error);
// The player's text of a failed start into buffer: without the netplay library the one text that
// says so; else by failure code (-3 with the stage that failed: 1 binding the UDP port, 2 the listen
// address, 3 the socket, 4 the peer's address; -4 the online connection) with the bind or peer
// address and the system's error, its own text added only when it is printable ASCII of at most 80
// characters.
void netplay_start_failure_text(int code, int library_present, const char *bind, const char *peer, int stage,
                                int system_error, const char *system_text, char *buffer, size_t size);
// A boot mismatch that began at start_ms (0: none) has lasted limit_ms by now_ms (unsigned times).
bool netplay_boot_mismatch_final(uint32_t start_ms, uint32_t now_ms, uint32_t limit_ms);
