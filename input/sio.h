// sio: serial port SIO0, the console's controller and memory-card port. Owns the five registers,
// the byte timing (a shifted byte is answered after 1,088 cycles, its /ACK and interrupt 7 follow
// 170 cycles later), the routing of each byte to the pad or card protocol, and the console-side
// pad model that the host writes once per frame. Main thread only: guest loads and stores, the
// scheduler's device step and the host frame all run there.
#pragma once

#include <cstdint>

// SIO0 as the guest machine core reaches it. Start-up registers
// it in the core's tables (runtime/core/machine.h).
struct PsxSioPort;
const PsxSioPort *sio_machine_port();

// ---- Guest side (the bus and the device step) ----

// Power-on state of the registers, the pacing, the routing, both pads (unplugged, digital,
// released, centred, config-capable, no motor map) and the card contexts.
void sio_init();
// A register read at a physical address in 0x1F801040-0x1F80105F (any width); undefined offsets,
// odd ones and upper halves read 0.
uint32_t sio_read(uint32_t addr);
// A register write (DATA takes the low byte, MODE, CTRL and BAUD the low 16 bits); writes to STAT
// and undefined offsets are ignored.
void sio_write(uint32_t addr, uint32_t value);
// Walks the byte timing by cycles when positive (every access calls it with 0, which only settles
// what is due), then steps the legacy countdown once. Returns 0.
uint32_t sio_tick(int32_t cycles);
// sio_tick(64).
void sio_tick_quantum();
// The device step's hook: walks the byte timing by the elapsed cycles while a transfer is in
// flight; nothing for 0.
void sio_advance(uint32_t cycles);
// Cycles until SIO0 can next raise interrupt 7; 0xFFFFFFFF when bit 7 of mask is clear or nothing
// is due. Changes nothing.
uint32_t sio_cycles_to_irq(uint32_t mask);
// Bytes routed to a device so far; changes with every transferred byte.
uint32_t sio_get_seq();
// 1 when no transfer is timed and no interrupt counts down: sio_advance then changes nothing.
int sio_quiet();
// 1 while the live card context or either slot's parked context is mid-transaction.
int sio_card_protocol_active();
// Card hand-off diagnostics of I_MASK writes (input/sio_diag.h keeps them).
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Whether the display should keep holding its frame for a card transfer: 1 while a card context is
// busy and bytes keep moving, 0 once none has moved for 1/6 s of guest time.
int sio_hold_present_for_card();

// Register and pacing values without the side effects of sio_read.
uint16_t sio_peek_stat();
uint16_t sio_peek_ctrl();
uint8_t sio_peek_rx_data();
int32_t sio_peek_ack_visible_reads();
// 1 while a shift or an /ACK is in flight (the scheduler only walks the port then).
int32_t sio_timing_active();

// ---- Pad model (host side) ----

// One frame of one pad as sampling produces it, in this byte order.
struct PsxNetPad {
    uint16_t buttons; // active low, 0xFFFF nothing pressed
    uint8_t lx;       // left stick X (0 left, 0x80 centre); neGcon: the twist
    uint8_t ly;       // left stick Y (0 up); neGcon: its third analog byte
    uint8_t rx;       // right stick X; neGcon: its first analog byte
    uint8_t ry;       // right stick Y; neGcon: its second analog byte
    uint8_t kind;     // 0 digital, 1 analog, 2 JogCon, 3 neGcon
    uint8_t flags;    // 1 when a live source produced it
};
static_assert(sizeof(PsxNetPad) == 8);

// Pad kinds.
constexpr uint8_t kPadDigital = 0;
constexpr uint8_t kPadAnalog = 1;
constexpr uint8_t kPadJogCon = 2;
constexpr uint8_t kPadNegCon = 3;

// Setters; a port above 1 does nothing. Unplugging also clears the motor levels and JogCon state.
void sio_set_pad_connected(int port, int connected);
void sio_connect_pad(int port);
// Clearing it also leaves configuration mode and zeroes the motor levels.
void sio_set_pad_config_capable(int port, int capable);
void sio_set_pad_state_slot(int port, uint16_t buttons);
void sio_set_pad_state(uint16_t buttons);
void sio_set_pad_sticks(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_negcon(int port, uint8_t b5, uint8_t b6, uint8_t b7);
// Kind 1 when analog is nonzero, else 0; clears a pending request and stores the sticks.
void sio_set_pad_analog(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// Kind 0..3 (above 3 counts as 0); clears a pending request and stores the sticks.
void sio_set_pad_type(int port, int kind, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
// Asks for a kind change that the protocol applies at the next address byte (never mid-transfer).
void sio_request_pad_type(int port, int kind);
// Legacy configuration behaviour; setting it takes both ports out of configuration mode.
void sio_set_legacy_cfg(int flag);
int sio_get_legacy_cfg();
// No multitap is modelled: these are accepted and ignored, the getters answer 0.
void sio_set_multitap(int flag);
void sio_set_multitap_port(int port);
int sio_get_multitap();
int sio_get_multitap_port();
int sio_pad_on_multitap(int port);
void sio_set_multitap_analog(int flag);
int sio_get_multitap_analog();
// Both ports into one canonical state (protocol idle, pads connected, digital, released).
void sio_netplay_canonicalize_session_pads();
// Applies one frame's record to a port (buttons, sticks or neGcon bytes, then a kind request);
// a port above 1 or a null record does nothing.
void psx_pad_apply_to_sio(int port, const PsxNetPad *pad);

// Getters; a bad port reads as no pad.
uint16_t sio_get_pad_buttons();
int16_t sio_get_pad_buttons_slot(int port);
int sio_get_pad_connected(int port);
int sio_get_pad_analog(int port);
void sio_get_pad_sticks(int port, uint8_t out[4]);
void sio_get_pad_negcon(int port, uint8_t out[3]);
int sio_get_pad_mode_locked(int port);
int sio_get_pad_in_config(int port);
int sio_get_pad_config_capable(int port);
// Motor levels the game sent (both 0 without a pad); returns the small one. Null outputs skipped.
int sio_get_pad_rumble(int port, uint8_t *small_out, uint8_t *large_out);
// JogCon motor command and strength (both 0 unless a JogCon is plugged in); returns the command.
int sio_get_pad_jogcon_motor(int port, uint8_t *command_out, uint8_t *strength_out);
