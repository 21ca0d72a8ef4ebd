// Translation tables: a table text is read as the loader reads it, for a language that keeps every
// record and for one that switches translation off; it is accepted or refused with a message naming
// the table, never crashes, and is judged the same whatever the language.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "xlate/text_xlate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    bool accepted[2] = {};
    const char *languages[2] = {"fr", "jp"};
    for (int i = 0; i < 2; ++i) {
        text_xlate_reset();
        text_xlate_set_language(languages[i]);
        std::string err;
        accepted[i] = text_xlate_check_table_text(text, "fuzz.toml", err);
        fuzz::require(accepted[i] == err.empty(), "refused exactly when a message is given");
        fuzz::require(accepted[i] || err.find("fuzz.toml") != std::string::npos, "the message names the table");
    }
    fuzz::require(accepted[0] == accepted[1], "a table is valid or not whatever the language");
    return 0;
}
