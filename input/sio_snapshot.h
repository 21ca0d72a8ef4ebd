// sio_snapshot: SIO0's section of the savestate format (575 bytes, little-endian, no padding; the
// older 565-, 561-, 557- and 541-byte layouts still load) and the resync after a load. Host inputs
// (buttons, sticks) are not in it: the host writes them every frame. The card images are not in it
// either (the card files stay what they are); the section names each slot's card by presence and
// CRC-32 so that a load can tell whether the cards are still those of the state. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSioSnapshotBytes = 575;

size_t sio_snapshot_bytes();
// Writes the section into buffer (sio_snapshot_bytes() bytes); a null buffer writes nothing.
void sio_snapshot_write(uint8_t *buffer);
// 1 when data is not null, its length is one of the five layouts and every field is in range.
int sio_snapshot_validate(const uint8_t *data, size_t length);
// Restores the section; 0 (nothing changed) when it does not validate, else 1.
int sio_snapshot_read(const uint8_t *data, size_t length);
// End offsets of the section's parts (registers, pads, card, pacing, interrupt context and tail
// with the card identities): 10, 38, 475, 533, 575.
void sio_snapshot_section_ends(uint32_t out[5]);
// After a savestate load or a rewind step. When a current-layout section was read since the last
// resync, SIO0 stays as the state left it (registers, pacing, pads and every card transfer resume
// where they were), except that a slot whose card differs from the state's (another image, or a
// card inserted or removed) behaves as a freshly inserted card: its transfer is dropped and its
// FLAG is 0x08. Otherwise (no section read, or an older layout without card identities) SIO0 goes
// back to power-on (pads unplugged until the host plugs them again, card contexts idle with FLAG
// 0x08), keeping the byte sequence number and the counters. Card images are never touched.
void sio_resync_after_restore();
