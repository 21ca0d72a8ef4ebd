// text_xlate: placeholder; remembers the language and translates nothing.
#include "xlate/text_xlate.h"

#include <cstring>

namespace {

struct XlateState {
    char language[32]; // default language handed over at start-up
};

XlateState s = {};

} // namespace

static void keep_language(const char *language)
{
    std::strncpy(s.language, language, sizeof s.language - 1);
    s.language[sizeof s.language - 1] = 0;
}

void text_xlate_init(const char *, const char *default_language)
{
    s.language[0] = 0;
    if (default_language)
        keep_language(default_language);
}

void text_xlate_set_language(const char *language)
{
    if (language && *language)
        keep_language(language);
}

void text_xlate_on_dispatch(CPUState *, uint32_t) {}

const char *text_xlate_language() { return s.language; }
void text_xlate_vram_upload(int32_t, int32_t, int32_t, int32_t) {}
