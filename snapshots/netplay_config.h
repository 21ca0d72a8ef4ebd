// netplay_config: the netplay configuration record that start-up fills from its defaults, the
// environment and the command line. Netplay itself is compiled out of this build; the record only
// decides that a launch asked for it. No state.
#pragma once

#include <cstdint>

// Zero-initialised record; fields in order, reserved fields stay 0.
struct PsxNetplayConfig {
    int32_t enabled;        // 0/1
    int32_t slot;           // the local player's slot
    int32_t host_spectates; // 0/1
    int32_t slots;          // number of players
    int32_t input_player;
    int32_t delay;          // input delay in frames
    int32_t prediction;     // frames predicted ahead
    int32_t force_turn;     // 0/1
    int32_t transport;      // 0 default, 1 ICE, 2 LAN
    int32_t mode;           // 1 rollback, 0 delay
    int32_t guest_memcard;  // 0/1
    uint32_t session_id;
    char bind[64];          // "host:port"
    char peer[64];
};

// slots 2, input player -1, delay 2, prediction 4, session id 1, bind "0.0.0.0:7777", the rest 0.
void psx_netplay_config_defaults(PsxNetplayConfig *cfg);
// PSX_NETPLAY and the PSX_NET_* variables, each only when set and not empty.
void psx_netplay_apply_env(PsxNetplayConfig *cfg);
// Copies at most 63 characters of text into a 64-byte address field.
void psx_netplay_copy_address(char (&dst)[64], const char *text);
