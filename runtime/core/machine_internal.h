// machine_internal: the live tables of runtime/core/machine.h as the core's own files call them.
// Private to runtime/core.
#pragma once

#include "runtime/core/machine.h"

struct PsxMachinePorts {
    PsxGpuPort gpu;
    PsxCdromPort cdrom;
    PsxSioPort sio;
    PsxSpuPort spu;
    PsxMdecPort mdec;
    PsxGtePort gte;
    PsxWidescreenPort ws;
    PsxOverlayPort overlay;
    PsxModPort mods;
    PsxSnapshotPort snap;
    PsxRenderPassPort pass;
    PsxXlatePort xlate;
    PsxDebugPort debug;
};

// Every slot non-null at all times (the inert answers until start-up fills them).
extern PsxMachinePorts g_machine;
