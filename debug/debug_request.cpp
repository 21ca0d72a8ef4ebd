// debug_request: request lines parsed by nlohmann::json, never by hand, the typed readers the
// command handlers use, and the quoting of reply strings through the same library. Nesting is
// bounded while parsing, so a hostile line cannot build a deep structure; every failure is a text
// for the client, never an exception past this file.
#include "debug/debug_request.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "debug/debug_server.h"

namespace {

// Turns a line of client text into a command name, an id and an argument object, and serves typed
// reads of those arguments. debug_request_parse fills the DebugRequest; the readers then find a
// key through member() and write their output once the value has passed the checks. The DebugArg
// readers tell an absent key from a bad value, while the count, flag, u64 and default forms fold
// the two together. TooDeep carries the nesting limit out of the JSON parser's callback.
// debug_json_quote works the other way, making arbitrary bytes into a JSON string.
struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("too deep") {}
};

// Plain ASCII ranges do not depend on the locale and simply reject a negative char, for which
// isalnum would be undefined.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A whole number in text: base 0 as strtoll reads it (0x hex, leading 0 octal), nothing after it.
bool parse_whole(const std::string &text, int64_t *out)
{
    if (text.empty() || text.size() > 40)
        return false;
    const char *p = text.c_str();
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(p, &end, 0);
    // "010" gives 8, while "08" is refused: octal reading stops at the 8 and leaves it over.
    if (errno != 0 || end == p || *end != 0)
        return false;
    *out = v;
    return true;
}

// The pointer leads into req.args and holds while the request is unchanged. A bare command word
// has null args, so every key counts as absent.
const nlohmann::json *member(const DebugRequest &req, const char *key)
{
    if (!req.args.is_object())
        return nullptr;
    const auto it = req.args.find(key);
    return it == req.args.end() ? nullptr : &*it;
}

} // namespace

bool debug_request_parse(std::string_view line, DebugRequest &out, std::string &err)
{
    // Clears what an earlier request left in out, and zeroes cmd: both copies into it below rely
    // on those zeros for the terminator.
    out = DebugRequest{};
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Measured after the carriage return is gone, so 8191 bytes plus "\r" still pass.
    if (line.size() > kDebugMaxLine) {
        err = "request line longer than 8191 bytes";
        return false;
    }
    size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t'))
        ++first;
    // A '[' takes the JSON path as well, so an array is answered with "not a JSON object" and not
    // as a bad command word.
    if (first == line.size() || (line[first] != '{' && line[first] != '[')) {
        // A bare command word (the short form a person types by hand).
        size_t last = line.size();
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t'))
            --last;
        const std::string_view word = line.substr(first, last - first);
        if (word.empty() || word.size() > 63) {
            err = word.empty() ? "empty request" : "command name longer than 63 characters";
            return false;
        }
        for (char c : word) {
            if (!is_word_char(c)) {
                err = "bad request: neither a JSON object nor a command word";
                return false;
            }
        }
        std::memcpy(out.cmd, word.data(), word.size());
        return true;
    }
    // The outermost value starts at depth 0, so eight levels report 0 to 7 and the ninth reports 8
    // and throws. Returning false would merely discard that value and let the parser go on.
    const auto depth_guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kDebugMaxDepth)
            throw TooDeep();
        return true;
    };
    try {
        out.args = nlohmann::json::parse(line.begin(), line.end(), depth_guard);
    } catch (const TooDeep &) {
        err = "bad request: nested deeper than 8 levels";
        return false;
    } catch (const nlohmann::json::exception &e) {
        err = std::string("bad request: ") + e.what();
        return false;
    }
    out.json = true;
    if (!out.args.is_object()) {
        err = "bad request: not a JSON object";
        return false;
    }
    // Read before cmd is checked, so that the error for a missing cmd can carry the client's id.
    // An unusable or too large id leaves 0 and does not fail the request.
    int64_t id = 0;
    if (debug_request_int(out, "id", &id) == kDebugArgOk && id >= INT32_MIN && id <= INT32_MAX)
        out.id = int32_t(id);
    const auto cmd = out.args.find("cmd");
    if (cmd == out.args.end() || !cmd->is_string()) {
        err = "missing cmd";
        return false;
    }
    const std::string &name = cmd->get_ref<const std::string &>();
    if (name.empty() || name.size() > 63) {
        err = name.empty() ? "missing cmd" : "command name longer than 63 characters";
        return false;
    }
    std::memcpy(out.cmd, name.data(), name.size());
    return true;
}

int32_t debug_request_id(const DebugRequest &req) { return req.id; }

DebugArg debug_request_int(const DebugRequest &req, const char *key, int64_t *out)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return kDebugArgAbsent;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
    // kinds: -5 is taken here, 5 in the next branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        *out = v->get<int64_t>();
        return kDebugArgOk;
    }
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        // 9223372036854775808 would turn negative in the cast, so it is bad.
        if (u > uint64_t(INT64_MAX))
            return kDebugArgBad;
        *out = int64_t(u);
        return kDebugArgOk;
    }
    if (v->is_string())
        return parse_whole(v->get_ref<const std::string &>(), out) ? kDebugArgOk : kDebugArgBad;
    // Fractions, booleans, null, arrays and objects end here; so does 3.0, which JSON holds as a
    // floating-point value.
    return kDebugArgBad;
}

DebugArg debug_request_text(const DebugRequest &req, const char *key, std::string *out, size_t max_len)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return kDebugArgAbsent;
    if (v->is_string()) {
        const std::string &s = v->get_ref<const std::string &>();
        if (s.size() > max_len)
            return kDebugArgBad;
        *out = s;
        return kDebugArgOk;
    }
    int64_t n = 0;
    if (debug_request_int(req, key, &n) != kDebugArgOk || !v->is_number())
        return kDebugArgBad;
    char buf[32];
    // 255 becomes "0xFF" and -5 stays "-5", since hex would show its two's complement. The longest
    // result has 20 characters, well within buf.
    if (n < 0)
        std::snprintf(buf, sizeof buf, "%" PRId64, n);
    else
        std::snprintf(buf, sizeof buf, "0x%" PRIX64, uint64_t(n));
    *out = buf;
    return kDebugArgOk;
}

// Text is hex with or without a prefix, but a JSON number counts at its value: "10" gives 16 and
// 10 gives 10.
DebugArg debug_request_hex32(const DebugRequest &req, const char *key, uint32_t *out)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return kDebugArgAbsent;
    if (v->is_number_integer()) {
        int64_t n = 0;
        if (debug_request_int(req, key, &n) != kDebugArgOk || n < 0 || n > int64_t(UINT32_MAX))
            return kDebugArgBad;
        *out = uint32_t(n);
        return kDebugArgOk;
    }
    if (!v->is_string())
        return kDebugArgBad;
    const std::string &s = v->get_ref<const std::string &>();
    // A lone "0x" is not taken as a prefix; its 'x' then fails as a digit.
    size_t i = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
    // With at most eight digits the shift below cannot push bits out. Leading zeros count towards
    // the eight.
    if (i == s.size() || s.size() - i > 8)
        return kDebugArgBad;
    uint32_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return kDebugArgBad;
        value = value << 4 | d;
    }
    *out = value;
    return kDebugArgOk;
}

DebugArg debug_request_number(const DebugRequest &req, const char *key, double *out)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return kDebugArgAbsent;
    double d = 0.0;
    if (v->is_number()) {
        // Integers beyond 2^53 may be rounded here.
        d = v->get<double>();
    } else if (v->is_string()) {
        const std::string &s = v->get_ref<const std::string &>();
        if (s.empty() || s.size() > 40)
            return kDebugArgBad;
        char *end = nullptr;
        d = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end != 0)
            return kDebugArgBad;
    } else {
        return kDebugArgBad;
    }
    // strtod accepts "inf" and "nan" and returns infinity for "1e999"; this test refuses them all.
    if (!std::isfinite(d))
        return kDebugArgBad;
    *out = d;
    return kDebugArgOk;
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes there), 0 when it is not one.
static size_t utf8_sequence(const unsigned char *p, size_t n)
{
    // Reads p[0] unchecked, so n must be at least 1.
    const unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    // C0 and C1 could begin nothing but overlong forms, so leaving them out spares two-byte
    // sequences the later range test.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

std::string debug_json_quote(std::string_view text)
{
    // Text from files or the guest need not be UTF-8: a byte that starts no character becomes the
    // code point of the same number, so nothing is lost and the library's escaping always applies.
    std::string utf8;
    utf8.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            utf8 += char(c);
            ++i;
            continue;
        }
        const size_t len = utf8_sequence(bytes + i, text.size() - i);
        if (len) {
            utf8.append(text.data() + i, len);
            i += len;
            continue;
        }
        // A stray E9 becomes C3 A9, the UTF-8 form of U+00E9. One byte is consumed, so a valid
        // character right after it is still recognised.
        utf8 += char(0xC0 | (c >> 6));
        utf8 += char(0x80 | (c & 0x3F));
        ++i;
    }
    // Indent -1 keeps the result on one line and control characters are escaped, so a line break
    // in the text cannot split a reply. The quotation marks are included.
    return nlohmann::json(std::move(utf8)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t debug_request_int_or(const DebugRequest &req, const char *key, int64_t def)
{
    int64_t v = def;
    return debug_request_int(req, key, &v) == kDebugArgOk ? v : def;
}

// The default is clamped too: with def 100 and max 64 an absent key gives 64. Zero and negative
// values give 1; max must be at least 1 for the range to hold.
int64_t debug_request_count(const DebugRequest &req, const char *key, int64_t def, int64_t max)
{
    const int64_t v = debug_request_int_or(req, key, def);
    return v < 2 ? 1 : v > max ? max : v;
}

// Reads the full unsigned range, including values above INT64_MAX that debug_request_int refuses.
bool debug_request_u64(const DebugRequest &req, const char *key, uint64_t *out)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return false;
    if (v->is_number_unsigned()) {
        *out = v->get<uint64_t>();
        return true;
    }
    // A negative number is no unsigned one, as a JSON integer or as text: taken as not given, never
    // wrapped to a huge sequence number or address.
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n < 0)
            return false;
        *out = uint64_t(n);
        return true;
    }
    if (!v->is_string())
        return false;
    const std::string &text = v->get_ref<const std::string &>();
    if (text.empty() || text.size() > 31)
        return false;
    // strtoull skips leading white space and takes a '-' after it, negating in unsigned arithmetic:
    // " -4" is -4 here as for the signed reader, not 0xFFFFFFFFFFFFFFFC.
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    if (first < text.size() && text[first] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(text.c_str(), &end, 0);
    // On overflow strtoull returns its largest value, which could pass for a real one; ERANGE
    // tells them apart.
    if (end == text.c_str() || *end || errno == ERANGE)
        return false;
    *out = x;
    return true;
}

// Three results: 1, 0, and -1 for absent or unreadable. Since -1 counts as true in a condition,
// callers must compare.
int debug_request_flag(const DebugRequest &req, const char *key)
{
    const nlohmann::json *v = member(req, key);
    if (!v)
        return -1;
    // Tested first because debug_request_int treats a JSON boolean as bad. The text "1" works as a
    // flag, but the text "true" gives -1.
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    int64_t n = 0;
    if (debug_request_int(req, key, &n) != kDebugArgOk)
        return -1;
    return n != 0 ? 1 : 0;
}
