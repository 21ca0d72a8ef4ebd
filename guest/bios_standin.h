// bios_standin: the built-in BIOS backend of the stand-in BIOS image built from our own MIPS sources
// in guest/bios/ (image record "OPENBIOS", 512 KiB, size and CRC-32 taken from the built image). Its
// dispatch table holds the image's two ROM routines as native functions shaped like translated code;
// the kernel the reset routine copies into RAM runs on the interpreter. Main thread only.
#pragma once

#include <string>

#include "runtime/core/bios_backend.h"

// Adds the backend to the registry as the built-in image; calling it again changes nothing. Start-up
// calls it before the BIOS choice; tools and tests that boot the stand-in call it too.
void bios_standin_register();

// The backend itself (activated through the registry like any other).
const PsxBiosBackend *bios_standin_backend();

// After the run ended: true, with the kernel's reason ("cannot boot cdrom:PSX.EXE;1: not found"),
// when the stand-in was the active BIOS and its kernel could start no program (no disc, no boot
// program, a program file it could not read or load). False for a program that ran and returned.
bool bios_standin_boot_failure(std::string &why);
