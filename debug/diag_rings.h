// diag_rings: the large diagnostic rings of the machine (interpreter logs, DMA, drive, GP0, GTE, SIO,
// SPU and audio traces) record only while something asks for them. Unarmed, a ring holds no storage
// and its record path is one test; arming allocates it at its full size, disarming stops it and frees
// it. Start-up registers every such ring here in one place (app/machine.cpp); PSX_DIAG_RINGS arms
// rings from the start, and the debug server arms the ones its commands read. Main thread only.
#pragma once

#include <cstdint>
#include <string>

struct DiagRing {
    const char *name;  // as PSX_DIAG_RINGS and the debug server name it
    bool (*arm)();     // allocates (once) and starts recording; false when the storage cannot be had
    void (*disarm)();  // stops recording and frees the storage: its records and their count are gone
    uint64_t (*bytes)(); // storage held now: 0 while unarmed
};

// The table stays the caller's; a later call replaces it (null or count 0: no rings).
void diag_rings_register(const DiagRing *rings, int32_t count);
// Arms one registered ring; false with "<name>: unknown diagnostic ring" or "<name>: cannot allocate
// the ring" in err. Arming an armed ring keeps its records.
bool diag_rings_arm(const char *name, std::string &err);
// Disarms one registered ring; false with the unknown-ring message for another name.
bool diag_rings_disarm(const char *name, std::string &err);
// The registered rings' names, comma-separated, for messages.
std::string diag_rings_names();
// The registered table and its length (null and 0 before registration).
const DiagRing *diag_rings_table(int32_t *count);
// Storage held by every registered ring together: 0 when none is armed.
uint64_t diag_rings_bytes();
// PSX_DIAG_RINGS: names separated by commas or blanks, or "all" (also "1") for every ring; unset,
// empty or "0" arms nothing. Each armed ring is logged on standard output, an unknown name or a
// failed allocation on standard error, and the other names still take effect. Returns the number
// of rings armed.
int32_t diag_rings_arm_from_env();
