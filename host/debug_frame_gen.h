// debug_frame_gen: the debug server's "frame_gen" command: frame generation's status report, and the
// switch and the method set the way the display settings set them. Start-up registers the family.
#pragma once

struct DebugCommandFamily;

const DebugCommandFamily *debug_frame_gen_family();
