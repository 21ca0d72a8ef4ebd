// Translation tables: a table text is read as the loader reads it, for a language that keeps every
// record and for one that switches translation off; it is accepted, or refused with a message that
// names the table, and never crashes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "xlate/text_xlate.h"

static int one_input(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    bool every = true;
    for (const char *language : {"fr", "jp"}) {
        text_xlate_reset();
        text_xlate_set_language(language);
        std::string err;
        const bool accepted = text_xlate_check_table_text(text, "fuzz.toml", err);
        fuzz::require(accepted == err.empty(), "refused exactly when a message is given");
        fuzz::require(accepted || err.find("fuzz.toml") != std::string::npos, "the message names the table");
        every = every && accepted;
    }
    if (every)
        fuzz::accepted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
