// overlay_debug: the debug server's "overlay" command family (the native overlay loader's
// diagnostics and its fingerprint file); start-up registers it.
#pragma once

struct DebugCommandFamily;

const DebugCommandFamily *overlay_debug_family();
