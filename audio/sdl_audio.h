// sdl_audio: the host audio stream. Placeholder: only the mid-frame pump, which has nothing to move.
#pragma once

void sdl_audio_pump_midframe();
