// sdl_audio: placeholder; the device never opens.
#include "audio/sdl_audio.h"

#include <cstdlib>
#include <cstring>

uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec *, PsxSdlAudioSpec *obtained)
{
    if (obtained)
        *obtained = PsxSdlAudioSpec{};
    return 0;
}

void psx_sdl_audio_resume(uint32_t) {}

void psx_sdl_audio_clear() {}

void psx_sdl_audio_close(uint32_t) {}

int rab_init(RabBuffer *buffer, const RabConfig *)
{
    if (buffer)
        *buffer = RabBuffer{};
    return 1;
}

void rab_free(RabBuffer *buffer)
{
    if (buffer)
        *buffer = RabBuffer{};
}

void sdl_drc_callback(void *, uint8_t *stream, int len)
{
    if (stream && len > 0)
        std::memset(stream, 0, size_t(len));
}

bool audio_legacy_mode()
{
    const char *v = std::getenv("VELMORATH_AUDIO_LEGACY");
    return v && v[0] != '\0' && v[0] != '0';
}

void sdl_audio_pump(bool) {}

void sdl_audio_pump_midframe() {}

int32_t sdl_audio_gate() { return 0; }

int32_t spu_output_suppressed() { return 0; }
