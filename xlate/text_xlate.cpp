// text_xlate: least form until text translation lands in this file.
#include "xlate/text_xlate.h"

void text_xlate_vram_upload(int32_t, int32_t, int32_t, int32_t) {}
