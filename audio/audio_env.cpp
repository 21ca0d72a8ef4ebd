// audio_env: the word table of the audio switches.
#include "audio/audio_env.h"

#include <cctype>
#include <string>

// Lower-cases and trims the text, then compares it whole with the zero rule and the two word
// tables, so "offline" gives -1 and not 0.
int32_t audio_env_word(const char *text)
{
    if (!text)
        return -1;
    std::string w;
    for (const char *p = text; *p; ++p)
        w.push_back(char(std::tolower(static_cast<unsigned char>(*p))));
    const size_t a = w.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return 0;
    w = w.substr(a, w.find_last_not_of(" \t\r\n") - a + 1);
    // w is not empty here, so this matches only runs of zeros: "00" gives 0, while "01" falls
    // through to -1.
    if (w.find_first_not_of('0') == std::string::npos)
        return 0;
    static const char *const kOn[] = {"1", "on", "true", "yes", "y", "t", "enable", "enabled"};
    static const char *const kOff[] = {"off", "false", "no", "n", "f", "disable", "disabled"};
    for (const char *on : kOn)
        if (w == on)
            return 1;
    for (const char *off : kOff)
        if (w == off)
            return 0;
    return -1;
}
