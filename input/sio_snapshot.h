// sio_snapshot: SIO0's section of the savestate format (565 bytes, little-endian, no padding; the
// older 561-, 557- and 541-byte layouts still load) and the reset to power-on after a load. Host
// inputs (buttons, sticks) are not in it: the host writes them every frame. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSioSnapshotBytes = 565;

size_t sio_snapshot_bytes();
// Writes the section into buffer (sio_snapshot_bytes() bytes); a null buffer writes nothing.
void sio_snapshot_write(uint8_t *buffer);
// 1 when data is not null, its length is one of the four layouts and every field is in range.
int sio_snapshot_validate(const uint8_t *data, size_t length);
// Restores the section; 0 (nothing changed) when it does not validate, else 1.
int sio_snapshot_read(const uint8_t *data, size_t length);
// End offsets of the section's parts (registers, pads, card, pacing, interrupt context and pad
// tail): 10, 38, 475, 533, 565.
void sio_snapshot_section_ends(uint32_t out[5]);
// After a savestate load or a rewind step: SIO0 back to power-on (pads unplugged until the host
// plugs them again, card contexts idle with FLAG 0x08), keeping the byte sequence number, the
// counters and the card images.
void sio_resync_after_restore();
