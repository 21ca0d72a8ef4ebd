// fmv_manifest: the replacement-video manifest (fmv/manifest.json). Read as flat objects, "{" to the
// next "}", whose keys are looked up by text; it is not a JSON parser and needs none of JSON's rules.
// Pure functions over bytes, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One video: the disc sectors [lba0, lba1] of the movie it replaces and the movie's rate and length.
struct FmvEntry {
    std::string name;
    std::string file; // relative to the fmv folder
    uint32_t lba0 = 0;
    uint32_t lba1 = 0;
    int32_t fps = 15;
    int32_t frames = 0; // 0 or less: no limit
    int32_t width = 0;  // kept, unused
    int32_t height = 0; // kept, unused
    bool failed = false; // opening failed; not matched again until the manifest is read again
};

// Appends one entry per object with a usable "file". Objects without one, or whose name is refused,
// are skipped with a line in problems saying which object and why.
void fmv_manifest_parse(std::string_view text, std::vector<FmvEntry> &entries, std::vector<std::string> &problems);

// A file name the manifest may give: not empty, not absolute (no leading slash or backslash, no
// drive letter) and without "..". False with why otherwise.
bool fmv_manifest_name_ok(const std::string &file, std::string &why);

// Key lookups inside one object's text; the first occurrence of the quoted key counts.
// The text between the two quotes after the colon, as is; empty when any piece is missing.
std::string fmv_manifest_find_str(std::string_view obj, const char *key);
// The decimal integer right after the colon (leading white space, optional sign; no digits give 0,
// out-of-range values saturate); def without the key or its colon.
int32_t fmv_manifest_find_int(std::string_view obj, const char *key, int32_t def);
