// machine: the whole console assembled in one place. Fills the guest machine core's tables
// (runtime/core/machine.h) with the devices and services built above it, and the GPU's hooks into the
// layers above the GPU; the program's start-up and the tests that boot whole programs call it.
// Main thread only.
#pragma once

// Idempotent; call before the first guest instruction (before the devices' init is fine).
void machine_assemble();
// What the mod runtime reaches above it; before the plugins are activated (machine_assemble does it too).
void machine_assemble_mods();
