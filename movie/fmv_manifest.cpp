// fmv_manifest: the manifest reader of replacement video.
#include "movie/fmv_manifest.h"


namespace {

// Offset just past the first ':' after the quoted key, or npos.
size_t value_start(std::string_view obj, const char *key)
{
    // The quotes are part of the search text, so looking for fps does not stop at a longer key
    // such as maxfps. This is a text search, not a JSON parse.
    const std::string needle = std::string("\"") + key + "\"";
    const size_t k = obj.find(needle);
    if (k == std::string_view::npos)
        return k;
    const size_t colon = obj.find(':', k + needle.size());
    // npos is passed on untouched, as adding 1 would wrap it to offset 0.
    return colon == std::string_view::npos ? colon : colon + 1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

// Returns the text between the next two quotes after the colon. Escapes are not decoded, so a
// backslash stays in the result. A missing key and an empty value both come back empty.
std::string fmv_manifest_find_str(std::string_view obj, const char *key)
{
    const size_t v = value_start(obj, key);
    if (v == std::string_view::npos)
        return {};
    const size_t q0 = obj.find('"', v);
    if (q0 == std::string_view::npos)
        return {};
    const size_t q1 = obj.find('"', q0 + 1);
    if (q1 == std::string_view::npos)
        return {};
    return std::string(obj.substr(q0 + 1, q1 - q0 - 1));
}

// def applies only when the key or its colon is missing. Reading stops at the first non-digit, so
// 29.97 gives 29 and a quoted number gives 0.
int32_t fmv_manifest_find_int(std::string_view obj, const char *key, int32_t def)
{
    size_t i = value_start(obj, key);
    if (i == std::string_view::npos)
        return def;
    while (i < obj.size() && is_space(obj[i]))
        ++i;
    bool neg = false;
    if (i < obj.size() && (obj[i] == '+' || obj[i] == '-'))
        neg = obj[i++] == '-';
    int64_t v = 0;
    for (; i < obj.size() && obj[i] >= '0' && obj[i] <= '9'; ++i) {
        // v never exceeds 2147483648 before this step, so the product fits easily in 64 bits
        // however many digits follow.
        v = v * 10 + (obj[i] - '0');
        if (v > int64_t(INT32_MAX) + 1)
            v = int64_t(INT32_MAX) + 1; // saturate; the digits after this cannot bring it back
    }
    // The cap sits one above INT32_MAX so that -2147483648 can be told apart and returned exactly.
    if (neg)
        return v > int64_t(INT32_MAX) ? INT32_MIN : int32_t(-v);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Accepts names that stay below the fmv folder they are later appended to; subfolders pass. why is
// written only on refusal.
bool fmv_manifest_name_ok(const std::string &file, std::string &why)
{
    if (file.empty()) {
        why = "the file name is empty";
        return false;
    }
    const bool drive = file.size() >= 2 && file[1] == ':' &&
                       ((file[0] >= 'A' && file[0] <= 'Z') || (file[0] >= 'a' && file[0] <= 'z'));
    if (file[0] == '/' || file[0] == '\\' || drive) {
        why = "the file name \"" + file + "\" is absolute";
        return false;
    }
    // Deliberately broad matching: a harmless a..b.mp4 is refused along with a real parent step.
    if (file.find("..") != std::string::npos) {
        why = "the file name \"" + file + "\" contains \"..\"";
        return false;
    }
    // A path handed on as a C string would end at the NUL and name a different file.
    if (file.find('\0') != std::string::npos) {
        why = "the file name holds a NUL byte";
        return false;
    }
    return true;
}

// Takes each stretch from a "{" to the next "}" as one entry and ignores the text between them.
// Good entries are appended, so the caller clears the list first.
void fmv_manifest_parse(std::string_view text, std::vector<FmvEntry> &entries, std::vector<std::string> &problems)
{
    size_t pos = 0;
    int object = 0;
    for (;;) {
        const size_t open = text.find('{', pos);
        if (open == std::string_view::npos)
            break;
        const size_t close = text.find('}', open + 1);
        // Counted before any check, so the number in a message is the object's place in the file,
        // from 1, skipped ones included.
        ++object;
        if (close == std::string_view::npos) {
            problems.push_back("object " + std::to_string(object) + " has no closing \"}\"; ignored");
            break;
        }
        const std::string_view obj = text.substr(open, close - open + 1);
        // Advanced before the checks, as their continue would otherwise find the same object
        // forever.
        pos = close + 1;
        FmvEntry e;
        e.file = fmv_manifest_find_str(obj, "file");
        if (e.file.empty()) {
            problems.push_back("object " + std::to_string(object) + " names no \"file\"; skipped");
            continue;
        }
        std::string why;
        if (!fmv_manifest_name_ok(e.file, why)) {
            problems.push_back("object " + std::to_string(object) + ": " + why + "; skipped");
            continue;
        }
        e.name = fmv_manifest_find_str(obj, "name");
        // A missing bound is 0: with lba0 at 5000 and no lba1 the range is empty and never
        // matches.
        e.lba0 = uint32_t(fmv_manifest_find_int(obj, "lba0", 0));
        e.lba1 = uint32_t(fmv_manifest_find_int(obj, "lba1", 0));
        e.fps = fmv_manifest_find_int(obj, "fps", 15);
        e.frames = fmv_manifest_find_int(obj, "frames", 0);
        e.width = fmv_manifest_find_int(obj, "width", 0);
        e.height = fmv_manifest_find_int(obj, "height", 0);
        entries.push_back(std::move(e));
    }
}
