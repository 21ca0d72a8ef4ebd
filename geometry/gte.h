// gte: the geometry coprocessor (COP2). Only the least form exists yet: its registers are plain
// storage in CPUState and commands do nothing. The command and register entry points that
// translated code calls are declared in runtime/core/psx_abi.h. Main thread only.
#pragma once

#include "runtime/core/psx_abi.h"
