// sdl_audio: placeholder; there is no host audio stream yet.
#include "audio/sdl_audio.h"

void sdl_audio_pump_midframe() {}
