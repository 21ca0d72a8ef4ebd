// sio_pad: the controller protocol as the console's pads speak it (digital pad, DualShock with its
// configuration mode and motors, JogCon, neGcon) over the pad model the host writes each frame.
// The host's kind changes wait as requests until the next address byte, so a pad never changes
// kind in the middle of a transfer.
#include <cstring>
#include <initializer_list>

#include "input/sio.h"
#include "input/sio_internal.h"

namespace {

// Runs one pad transfer as a three-state machine over the shared g_sio. pad_process_byte takes
// each byte: in state 0 it waits for address 0x01, in state 1 on_command builds the whole reply in
// pad_response, and in state 2 on_parameter hands that reply out byte by byte while acting on the
// parameters that come in. The host setters write buttons, sticks and kinds into the same state
// between bytes, and the getters read back what the game set, such as motor levels. Public
// functions check the port before they use it as an index; the internal helpers rely on that.
SioState &s = g_sio;

// The low digit of an id counts the 16-bit words that follow the 0x5A byte: 0x41 means one word, a
// 4-byte reply, and 0x73 means three words, an 8-byte reply. Reply lengths must stay in step with
// it.
constexpr uint8_t kIdDigital = 0x41;
constexpr uint8_t kIdAnalog = 0x73;
constexpr uint8_t kIdJogCon = 0xE3;
constexpr uint8_t kIdNegCon = 0x23;
constexpr uint8_t kIdConfig = 0xF3;
constexpr uint8_t kSecond = 0x5A;

bool valid_port(int port) { return port == 0 || port == 1; }

void clear_jogcon(int p)
{
    s.pad_jogcon_last_steering[p] = 0;
    s.pad_jogcon_motor_command[p] = 0;
    s.pad_jogcon_motor_strength[p] = 0;
}

void clear_motors(int p)
{
    s.pad_rumble_small[p] = 0;
    s.pad_rumble_large[p] = 0;
}

// Leaving or entering the neGcon drops everything the game set up on the pad.
void clear_game_setup(int p)
{
    s.pad_in_config[p] = 0;
    s.analog_mode_locked[p] = 0;
    std::memset(s.pad_rumble_map[p], 0xFF, sizeof s.pad_rumble_map[p]);
    clear_motors(p);
}

// Switches the kind at once, ignoring lock and configuration mode; callers decide whether that is
// allowed. The old kind is read first because both clean-up tests compare against it.
void change_kind(int p, uint8_t kind)
{
    const uint8_t old = s.pad_analog[p];
    if (kind != old)
        clear_jogcon(p);
    if ((kind == kPadNegCon) != (old == kPadNegCon))
        clear_game_setup(p);
    // Remembers the last analog kind, so that command 0x44 can return a pad from digital to
    // DualShock or JogCon, whichever it was.
    if (kind == kPadAnalog || kind == kPadJogCon)
        s.pad_analog_device[p] = kind;
    s.pad_analog[p] = kind;
}

uint8_t clamp_kind(int kind) { return (kind < 0 || kind > 3) ? kPadDigital : uint8_t(kind); }

void set_sticks(int p, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    s.pad_stick[p][0] = lx;
    s.pad_stick[p][1] = ly;
    s.pad_stick[p][2] = rx;
    s.pad_stick[p][3] = ry;
}

// Without ack the acknowledge bit is left as it was, not cleared. A missing acknowledge tells the
// game that the transfer has ended.
void answer(uint8_t byte, bool ack)
{
    s.rx_data = byte;
    s.stat |= kSioStatAnswered;
    if (ack)
        s.stat |= kSioStatAck;
}

void end_transfer()
{
    sio_pad_protocol_idle();
    answer(0xFF, false);
}

// A request that cannot be applied yet stays stored and is tried again at the next address byte.
void apply_pending_request(int p)
{
    const int8_t r = s.pad_type_req[p];
    if (r < 0 || s.pad_in_config[p])
        return;
    // True when exactly one of the old and new kinds is the neGcon. Such a change passes the
    // analog lock, since it stands for another controller; a digital to analog change on a locked
    // pad has to wait.
    const bool one_negcon = (r == kPadNegCon) != (s.pad_analog[p] == kPadNegCon);
    if (s.analog_mode_locked[p] && !one_negcon)
        return;
    change_kind(p, uint8_t(r));
    s.pad_type_req[p] = -1;
}

// Bytes not listed become 0, so a short list such as {0xF3, 0x5A} still gives a full 8-byte reply.
// The list must fit in pad_response.
void fill(std::initializer_list<uint8_t> bytes)
{
    std::memset(s.pad_response, 0, sizeof s.pad_response);
    size_t i = 0;
    for (uint8_t b : bytes)
        s.pad_response[i++] = b;
}

void fill_jogcon_poll(int p, uint8_t id)
{
    // The wheel is sent as a signed 16-bit offset from centre, low byte first: stick 0x70 gives
    // 112 - 128 = -16, sent as F0 FF. The range -128 to 127 also fits the int8_t kept for the next
    // comparison.
    const int16_t steer = int16_t(int(s.pad_stick[p][0]) - 128);
    const int8_t now = int8_t(steer);
    const int8_t prev = s.pad_jogcon_last_steering[p];
    // Direction since the last reply built: 1 for rising, 2 for falling, 0 for unchanged. It
    // shares a byte with the motor command: command 3 with a rising wheel gives 0x31.
    const uint8_t turn = now > prev ? 1 : (now < prev ? 2 : 0);
    const uint16_t w = s.pad_buttons[p];
    fill({id, kSecond, uint8_t(w), uint8_t(w >> 8), uint8_t(uint16_t(steer)), uint8_t(uint16_t(steer) >> 8),
          uint8_t(s.pad_jogcon_motor_command[p] * 16 + turn), 0});
    s.pad_jogcon_last_steering[p] = now;
}

// The poll reply with the given first byte; returns its length.
uint8_t fill_poll(int p, uint8_t id)
{
    const uint8_t kind = s.pad_analog[p];
    const uint16_t w = s.pad_buttons[p];
    if (kind == kPadJogCon) {
        fill_jogcon_poll(p, id);
        return 8;
    }
    const uint8_t *st = s.pad_stick[p];
    // The right stick goes out before the left one, unlike the order in pad_stick.
    fill({id, kSecond, uint8_t(w), uint8_t(w >> 8), st[2], st[3], st[0], st[1]});
    // A digital pad stops after the buttons, but in configuration mode it sends all 8 bytes, to
    // match id 0xF3.
    return (kind == kPadDigital && !s.pad_in_config[p]) ? 4 : 8;
}

// The neGcon would fall into the default case, but on_command answers it before calling this.
uint8_t normal_id(uint8_t kind)
{
    switch (kind) {
    case kPadAnalog:
        return kIdAnalog;
    case kPadJogCon:
        return kIdJogCon;
    default:
        return kIdDigital;
    }
}

// Builds the reply to a configuration command; false when the pad does not answer it. Legacy
// behaviour answers the standard pad's replies without configuration mode.
bool fill_config_reply(int p, uint8_t cmd)
{
    const bool legacy = s.legacy_cfg != 0;
    if (!legacy && !s.pad_in_config[p])
        return false;
    // Legacy behaviour gives a JogCon the standard pad's replies as well.
    const bool jog = !legacy && s.pad_analog[p] == kPadJogCon;
    const uint8_t not_digital = s.pad_analog[p] != kPadDigital ? 1 : 0;
    switch (cmd) {
    case 0x45:
        if (jog)
            fill({kIdConfig, kSecond, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});
        else
            fill({kIdConfig, kSecond, 0x03, not_digital, 0x01, 0x02, 0x01, 0x00});
        return true;
    case 0x46:
        if (jog)
            fill({kIdConfig, kSecond});
        else
            fill({kIdConfig, kSecond, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
        return true;
    case 0x47:
        fill({kIdConfig, kSecond, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00});
        return true;
    case 0x4C:
        if (jog)
            fill({kIdConfig, kSecond});
        else
            fill({kIdConfig, kSecond, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
        return true;
    case 0x44:
    case 0x4F:
        if (legacy)
            return false;
        fill({kIdConfig, kSecond});
        return true;
    case 0x4D:
        if (legacy) {
            fill({kIdConfig, kSecond});
        } else {
            // The reply is built before on_parameter stores the new bytes, so the game reads back
            // the previous motor map while it sends the next one.
            const uint8_t *m = s.pad_rumble_map[p];
            fill({kIdConfig, kSecond, m[0], m[1], m[2], m[3], m[4], m[5]});
        }
        return true;
    default:
        return false;
    }
}

void start_reply(uint8_t len)
{
    s.pad_response_len = len;
    s.pad_state = 2;
    answer(s.pad_response[0], true);
}

void on_command(uint8_t cmd)
{
    s.pad_current_cmd = cmd;
    // Byte 0 goes out with this command, so the first byte after it picks up index 1 (0x5A) and
    // the first real parameter arrives at index 2.
    s.pad_response_idx = 1;
    const int p = s.pad_active_logical;
    // The pad may have been unplugged between the address byte and the command.
    if (!valid_port(p) || !(s.pad_connected & (1u << p))) {
        end_transfer();
        return;
    }
    const uint16_t w = s.pad_buttons[p];
    if (s.pad_analog[p] == kPadNegCon) {
        const uint8_t *n = s.pad_negcon_analog[p];
        fill({kIdNegCon, kSecond, uint8_t(w), uint8_t(w >> 8), s.pad_stick[p][0], n[0], n[1], n[2]});
        // The neGcon answers the poll alone. Other commands get its id without an acknowledge, so
        // the transfer stops there and configuration mode cannot be entered.
        if (cmd == 0x42) {
            start_reply(8);
            return;
        }
        sio_pad_protocol_idle();
        answer(kIdNegCon, false);
        return;
    }
    const uint8_t id = s.pad_in_config[p] ? kIdConfig : normal_id(s.pad_analog[p]);
    if (cmd == 0x42) {
        start_reply(fill_poll(p, id));
        return;
    }
    if (!s.pad_supports_config[p]) {
        end_transfer();
        return;
    }
    if (cmd == 0x43) {
        // Outside configuration mode 0x43 replies like a normal poll; the parameter at index 2
        // then decides whether the mode is entered. Legacy behaviour sends the configuration reply
        // straight away.
        if (s.legacy_cfg || s.pad_in_config[p]) {
            fill({kIdConfig, kSecond});
            start_reply(8);
        } else {
            start_reply(fill_poll(p, id));
        }
        return;
    }
    if (!fill_config_reply(p, cmd)) {
        end_transfer();
        return;
    }
    start_reply(8);
}

// The JogCon's answers to its mode commands depend on the first parameter byte.
void jogcon_first_parameter(int p, uint8_t param)
{
    if (s.pad_analog[p] != kPadJogCon)
        return;
    // Changing the reply in mid-transfer works because the parameter arrives at index 2 and the
    // bytes patched are 4 to 7, which have not gone out yet. For 0x46 with parameter 0x01 the game
    // receives F3 5A 00 00 01 01 01 14; other parameter values there leave the zeros.
    uint8_t *r = s.pad_response;
    switch (s.pad_current_cmd) {
    case 0x46:
        if (param == 0x01) {
            r[4] = 0x01, r[5] = 0x01, r[6] = 0x01, r[7] = 0x14;
        } else if (param == 0x00) {
            r[4] = 0x01, r[5] = 0x02, r[6] = 0x00, r[7] = 0x0A;
        }
        break;
    case 0x47:
        if (param != 0)
            r[4] = r[5] = r[6] = r[7] = 0;
        break;
    case 0x4C:
        if (param == 0x01)
            r[4] = 0x03;
        else if (param == 0x00)
            r[5] = 0x04;
        break;
    default:
        break;
    }
}

// Acts on the parameter first, then sends the reply byte at the same index.
void on_parameter(uint8_t param)
{
    const uint8_t i = s.pad_response_idx;
    const int p = s.pad_active_logical >= 0 ? s.pad_active_logical : s.selected_slot;
    if (valid_port(p)) {
        const uint8_t cmd = s.pad_current_cmd;
        if (i == 2)
            jogcon_first_parameter(p, param);
        if (cmd == 0x42 && i >= 2 && i <= 7 && s.pad_analog[p] != kPadNegCon) {
            // The map entry says which motor this byte drives: 0 the small one, 1 the large one,
            // and another value such as the default 0xFF none. With map {0xFF, 0x00, ...} the byte
            // at index 3 sets the small motor.
            const uint8_t m = s.pad_rumble_map[p][i - 2];
            if (s.pad_analog[p] == kPadJogCon && m == 0) {
                // On the JogCon, entry 0 carries two values in one byte: 0x3A is command 3 with
                // strength 10.
                s.pad_jogcon_motor_command[p] = param >> 4;
                s.pad_jogcon_motor_strength[p] = param & 0x0F;
            } else if (m == 0) {
                s.pad_rumble_small[p] = param;
            } else if (m == 1) {
                s.pad_rumble_large[p] = param;
            }
        }
        if (cmd == 0x4D && i >= 2 && i <= 7)
            s.pad_rumble_map[p][i - 2] = param;
        if (!s.legacy_cfg && s.pad_active_logical >= 0) {
            // Any value but 0x01 leaves configuration mode. The reply under way is already built,
            // so the id changes from the next command on.
            if (cmd == 0x43 && i == 2)
                s.pad_in_config[p] = param == 0x01 ? 1 : 0;
            if (cmd == 0x44 && i == 2) {
                // on_command lets 0x44 through in configuration mode alone, so a neGcon does not
                // reach this line. Dropping the waiting host request keeps the next address byte
                // from undoing the game's choice.
                s.pad_analog[p] = param == 0x01 ? s.pad_analog_device[p] : kPadDigital;
                s.pad_type_req[p] = -1;
            }
            // 0x03 locks the mode against host requests and 0x02 unlocks it; other values keep the
            // lock as it is.
            if (cmd == 0x44 && i == 3) {
                if (param == 0x02)
                    s.analog_mode_locked[p] = 0;
                else if (param == 0x03)
                    s.analog_mode_locked[p] = 1;
            }
        }
    }
    // Guards the read of pad_response when the index has already reached the length.
    if (i >= s.pad_response_len) {
        end_transfer();
        return;
    }
    const uint8_t byte = s.pad_response[i];
    s.pad_response_idx = uint8_t(i + 1);
    // The last byte goes out without an acknowledge: in a 4-byte reply, index 3 moves to 4, which
    // is no longer below the length, so the pad goes idle.
    if (s.pad_response_idx < s.pad_response_len) {
        answer(byte, true);
        return;
    }
    sio_pad_protocol_idle();
    answer(byte, false);
}

void restore_port_defaults(int p)
{
    // Buttons are active low, so all ones means nothing is pressed; 0x80 is a centred stick.
    s.pad_buttons[p] = 0xFFFF;
    set_sticks(p, 0x80, 0x80, 0x80, 0x80);
    s.pad_supports_config[p] = 1;
    s.pad_analog_device[p] = kPadAnalog;
    s.pad_analog[p] = kPadDigital;
    s.pad_in_config[p] = 0;
    s.analog_mode_locked[p] = 0;
    s.pad_type_req[p] = -1;
    std::memset(s.pad_rumble_map[p], 0xFF, sizeof s.pad_rumble_map[p]);
    clear_motors(p);
}

} // namespace

void sio_pad_protocol_idle()
{
    // The reply bytes and pad_active_logical are kept; with length 0 the old bytes are not sent.
    s.pad_state = 0;
    s.pad_response_len = 0;
    s.pad_response_idx = 0;
    s.pad_current_cmd = 0;
}

void pad_process_byte(uint8_t byte)
{
    switch (s.pad_state) {
    case 0: {
        // Both ports are settled before the address is checked, whichever slot is selected and
        // whether or not a pad answers.
        apply_pending_request(0);
        apply_pending_request(1);
        const int slot = s.selected_slot;
        if (byte == 0x01 && valid_port(slot) && (s.pad_connected & (1u << slot))) {
            s.pad_active_logical = slot;
            s.pad_state = 1;
            answer(0xFF, true);
            return;
        }
        answer(0xFF, false);
        return;
    }
    case 1:
        on_command(byte);
        return;
    default:
        on_parameter(byte);
        return;
    }
}

void sio_set_pad_connected(int port, int connected)
{
    if (!valid_port(port))
        return;
    if (connected) {
        s.pad_connected |= uint8_t(1u << port);
        return;
    }
    s.pad_connected &= uint8_t(~(1u << port));
    // Motors must not keep running on a pad that is gone. Kind, lock and motor map survive
    // unplugging.
    clear_motors(port);
    clear_jogcon(port);
}

void sio_connect_pad(int port)
{
    if (valid_port(port))
        s.pad_connected |= uint8_t(1u << port);
}

void sio_set_pad_config_capable(int port, int capable)
{
    if (!valid_port(port))
        return;
    s.pad_supports_config[port] = capable ? 1 : 0;
    if (!capable) {
        // Such a pad no longer accepts 0x43, so the game could not leave the mode, and
        // apply_pending_request would hold back kind changes as long as it lasted.
        s.pad_in_config[port] = 0;
        clear_motors(port);
    }
}

void sio_set_pad_state_slot(int port, uint16_t buttons)
{
    if (valid_port(port))
        s.pad_buttons[port] = buttons;
}

void sio_set_pad_state(uint16_t buttons) { sio_set_pad_state_slot(0, buttons); }

void sio_set_pad_sticks(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (valid_port(port))
        set_sticks(port, lx, ly, rx, ry);
}

void sio_set_pad_negcon(int port, uint8_t b5, uint8_t b6, uint8_t b7)
{
    if (!valid_port(port))
        return;
    s.pad_negcon_analog[port][0] = b5;
    s.pad_negcon_analog[port][1] = b6;
    s.pad_negcon_analog[port][2] = b7;
}

// Takes effect at once, unlike sio_request_pad_type, and discards a waiting request so that it
// cannot override this choice later.
void sio_set_pad_analog(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (!valid_port(port))
        return;
    const uint8_t kind = analog ? kPadAnalog : kPadDigital;
    const uint8_t old = s.pad_analog[port];
    if (kind != old)
        clear_jogcon(port);
    // The new kind here is digital or analog, so leaving the neGcon is the one crossing to handle.
    if (kind != old && old == kPadNegCon)
        clear_game_setup(port);
    s.pad_analog[port] = kind;
    if (analog)
        s.pad_analog_device[port] = kPadAnalog;
    s.pad_type_req[port] = -1;
    set_sticks(port, lx, ly, rx, ry);
}

void sio_set_pad_type(int port, int kind, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    if (!valid_port(port))
        return;
    const uint8_t k = clamp_kind(kind);
    // The JogCon's motor is driven through a map entry of 0, which the game sets with
    // configuration command 0x4D; without configuration support that command would be refused.
    if (k == kPadJogCon)
        s.pad_supports_config[port] = 1;
    change_kind(port, k);
    s.pad_type_req[port] = -1;
    set_sticks(port, lx, ly, rx, ry);
}

void sio_request_pad_type(int port, int kind)
{
    if (!valid_port(port))
        return;
    const uint8_t k = clamp_kind(kind);
    if (k == kPadJogCon)
        s.pad_supports_config[port] = 1;
    // Asking for the current kind cancels an older request: if digital is waiting on an analog
    // pad, a request for analog leaves nothing to do.
    s.pad_type_req[port] = s.pad_analog[port] == k ? int8_t(-1) : int8_t(k);
}

void sio_set_legacy_cfg(int flag)
{
    s.legacy_cfg = flag ? 1 : 0;
    // With legacy behaviour on, on_parameter ignores the 0x43 that would leave the mode, so a pad
    // still in it would be stuck there.
    s.pad_in_config[0] = 0;
    s.pad_in_config[1] = 0;
}

int sio_get_legacy_cfg() { return s.legacy_cfg; }

void sio_set_multitap(int) {}
void sio_set_multitap_port(int) {}
int sio_get_multitap() { return 0; }
int sio_get_multitap_port() { return 0; }
int sio_pad_on_multitap(int) { return 0; }
void sio_set_multitap_analog(int flag) { s.multitap_analog = flag ? 1 : 0; }
int sio_get_multitap_analog() { return s.multitap_analog; }

// Puts both ports into one fixed starting state, whatever the pads were before: connected,
// digital, centred and released, with no transfer under way.
void sio_netplay_canonicalize_session_pads()
{
    sio_pad_protocol_idle();
    s.selected_slot = 0;
    s.pad_active_logical = 0;
    std::memset(s.pad_response, 0, sizeof s.pad_response);
    // Releases the port if a pad holds it; another active device is left alone.
    if (s.active_device == kSioDevPad)
        s.active_device = kSioDevNone;
    for (int p = 0; p < 2; ++p) {
        // Must come before restore_port_defaults, which overwrites the kind tested here.
        if (s.pad_analog[p] != kPadDigital)
            clear_jogcon(p);
        restore_port_defaults(p);
    }
    s.pad_connected = 0x03;
}

// Buttons and axes count from now on, while the kind waits as a request for the next address byte.
void psx_pad_apply_to_sio(int port, const PsxNetPad *pad)
{
    if (!valid_port(port) || !pad)
        return;
    if (sio_pad_on_multitap(port) && !s.multitap_analog)
        sio_set_pad_config_capable(port, 0);
    sio_set_pad_state_slot(port, pad->buttons);
    if (pad->kind == kPadNegCon) {
        // The neGcon's steering travels in the left stick's X, which on_command sends as reply
        // byte 4. The other three axes become bytes 5 to 7 in the order rx, ry, ly.
        set_sticks(port, pad->lx, 0x80, 0x80, 0x80);
        sio_set_pad_negcon(port, pad->rx, pad->ry, pad->ly);
    } else {
        set_sticks(port, pad->lx, pad->ly, pad->rx, pad->ry);
        sio_set_pad_negcon(port, 0, 0, 0);
    }
    sio_request_pad_type(port, pad->kind);
}

uint16_t sio_get_pad_buttons() { return s.pad_buttons[0]; }

// The -1 for a bad port has the same bits as 0xFFFF, so it reads as no button pressed.
int16_t sio_get_pad_buttons_slot(int port) { return valid_port(port) ? int16_t(s.pad_buttons[port]) : int16_t(-1); }

int sio_get_pad_connected(int port) { return valid_port(port) && (s.pad_connected & (1u << port)) ? 1 : 0; }

int sio_get_pad_analog(int port) { return valid_port(port) ? s.pad_analog[port] : 0; }

void sio_get_pad_sticks(int port, uint8_t out[4])
{
    if (!out)
        return;
    // A bad port reads as centred sticks, so the caller always gets four usable values.
    for (int i = 0; i < 4; ++i)
        out[i] = valid_port(port) ? s.pad_stick[port][i] : 0x80;
}

void sio_get_pad_negcon(int port, uint8_t out[3])
{
    if (!out)
        return;
    for (int i = 0; i < 3; ++i)
        out[i] = valid_port(port) ? s.pad_negcon_analog[port][i] : 0;
}

int sio_get_pad_mode_locked(int port) { return valid_port(port) ? s.analog_mode_locked[port] : 0; }

int sio_get_pad_in_config(int port) { return valid_port(port) ? s.pad_in_config[port] : 0; }

int sio_get_pad_config_capable(int port) { return valid_port(port) ? s.pad_supports_config[port] : 0; }

int sio_get_pad_rumble(int port, uint8_t *small_out, uint8_t *large_out)
{
    // The connection test also rejects bad ports, so the arrays are not indexed with one. Either
    // output pointer may be null; the small motor's level is returned as well.
    const bool has = sio_get_pad_connected(port) != 0;
    const uint8_t small = has ? s.pad_rumble_small[port] : 0;
    const uint8_t large = has ? s.pad_rumble_large[port] : 0;
    if (small_out)
        *small_out = small;
    if (large_out)
        *large_out = large;
    return small;
}

int sio_get_pad_jogcon_motor(int port, uint8_t *command_out, uint8_t *strength_out)
{
    // Levels left from an earlier kind are hidden: unless a connected JogCon is on the port,
    // command and strength read 0.
    const bool jog = sio_get_pad_connected(port) && s.pad_analog[port] == kPadJogCon;
    const uint8_t cmd = jog ? s.pad_jogcon_motor_command[port] : 0;
    const uint8_t strength = jog ? s.pad_jogcon_motor_strength[port] : 0;
    if (command_out)
        *command_out = cmd;
    if (strength_out)
        *strength_out = strength;
    return cmd;
}
