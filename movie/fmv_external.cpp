// fmv_external: placeholder with no replacement video.
#include "movie/fmv_external.h"

int32_t fmv_external_active() { return 0; }

int32_t fmv_external_update(int32_t, uint64_t, int64_t) { return 0; }

const uint32_t *fmv_external_frame(int32_t *width, int32_t *height)
{
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    return nullptr;
}

int32_t fmv_external_frame_index() { return 0; }

int32_t fmv_external_generation() { return 0; }

void fmv_external_init(const char *) {}

void fmv_external_set_enabled(int) {}

void fmv_external_set_interp(int) {}
