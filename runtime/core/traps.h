// traps: CPU traps and syscalls reached from translated code (declared in psx_abi.h). Only their
// least form exists yet: syscalls are not delivered, and break, overflow, misalignment and unknown
// dispatch targets stop the program through psx_fatal_halt. Main thread only.
#pragma once

#include "runtime/core/psx_abi.h"
