// event_ring: the guest event ring as the debug library's commands read it. Private to the debug
// library; the recorders the devices call are declared in debug/rings.h. Emulator thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct EventRingEntry {
    uint64_t seq;
    uint64_t cycle;  // guest cycle count when recorded
    uint32_t pc;     // the last store's guest pc
    uint32_t func;   // the function the dispatcher entered last
    uint32_t ovl;    // the native overlay call in progress (0: none)
    uint32_t istat, imask;
    uint32_t aux;    // chosen by the recorder
    uint16_t kind;   // 1 IRQ_DELIVER .. 10 DEQ
    uint8_t mode;    // 1 STATIC, 2 NATIVE_OVERLAY, 3 INTERP
    uint8_t detail;  // chosen by the recorder
};

// Empties the ring (its storage stays while armed).
void event_ring_clear();
// Events ever recorded, events held now, and whether the ring is armed.
uint64_t event_ring_total();
uint64_t event_ring_held();
bool event_ring_armed();
// The whole ring as the dump file holds it: "[", the events oldest first separated by ",\n", "]\n".
void event_ring_dump_text(std::string &out);
// The newest n events (n <= 0: 256) as {"total":..,"events":[...]} in buf; stops adding events
// 600 bytes before the end and always closes the object. Returns the length written.
size_t event_ring_dump_json(char *buf, size_t size, int32_t n);

struct DiagRing;
const DiagRing *event_ring_diag_ring();
