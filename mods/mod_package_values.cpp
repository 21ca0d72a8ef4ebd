// mod_package_values: the texts a package manager judges (identifiers, versions, option values, hex
// bytes, encodings, conditions), the ordered-integer constraint test, lookups inside a package,
// whole-file reads, package-relative names and digests. Pure functions; no state.
#include "mods/mod_package_internal.h"
#include "mods/mod_package_toml.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A value outside the named channels also comes out as "stable" through the default branch, so the
// result is never null.
const char *mod_channel_name(ModChannel channel)
{
    switch (channel) {
    case ModChannel::experimental: return "experimental";
    case ModChannel::developer: return "developer";
    default: return "stable";
    }
}

// Matches the exact lowercase names that mod_channel_name produces. Unknown text returns false and
// leaves out as it was.
bool mod_channel_from_name(const std::string &text, ModChannel &out)
{
    if (text == "stable")
        out = ModChannel::stable;
    else if (text == "experimental")
        out = ModChannel::experimental;
    else if (text == "developer")
        out = ModChannel::developer;
    else
        return false;
    return true;
}

// An id names a folder below installed/, so the accepted bytes include no separator, and no dot
// may stand at either end. That rules out "." and ".." while "a..b" still passes. Uppercase is
// refused, so two valid ids cannot differ by case alone.
bool valid_identifier(const std::string &text)
{
    if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.')
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Uppercase digits are refused so that equal digests have equal text and a plain string comparison
// can decide. fingerprint_bytes writes this same form.
bool lowercase_sha256_text(const std::string &text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Decodes each sequence to its code point, because the byte patterns alone cannot show an overlong
// form or a surrogate. Empty text passes, and so does an embedded NUL byte.
bool valid_utf8(const std::string &text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = s[i];
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // min is the smallest code point that needs this many bytes. The bytes C0 80 decode to
            // 0, which is below 0x80, so the range test after the loop refuses them.
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The loop condition keeps i below n, so the subtraction cannot wrap. A sequence cut off
        // by the end of the text fails here, before its missing bytes would be read.
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Judges one element of a path, not a whole path, so both kinds of separator are refused along
// with the two names that mean a folder itself or its parent.
bool safe_path_element(const std::string &text)
{
    if (text.empty() || text.size() > 255 || text == "." || text == "..")
        return false;
    for (const char ch : text) {
        // Without the cast a byte such as 0xC3 would be negative where char is signed, count as
        // below 0x20, and make names with UTF-8 letters fail.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

// One decimal component of a version, digits only, within int64.
static bool parse_component(const std::string &text, int64_t &out)
{
    if (text.empty())
        return false;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Both steps are checked, so 9223372036854775807 is accepted and 9223372036854775808 is
        // refused instead of wrapping. out is written only after the last digit, so a failure
        // leaves it alone.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
            return false;
    }
    out = v;
    return true;
}

// Cuts at the first '-', so "1.2.0-rc-1" gives the numbers 1, 2, 0 and the prerelease "rc-1".
// Three numbers are required: "1.2" is no version, and neither is "1.2.x".
std::optional<SemanticVersion> parse_semver(const std::string &text)
{
    SemanticVersion v;
    std::string core = text;
    if (const size_t dash = core.find('-'); dash != std::string::npos) {
        v.prerelease = core.substr(dash + 1);
        core.resize(dash);
    }
    int64_t *parts[3] = {&v.major, &v.minor, &v.patch};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = core.find('.', pos);
        const size_t end = dot == std::string::npos ? core.size() : dot;
        if (!parse_component(core.substr(pos, end - pos), *parts[i]))
            return std::nullopt;
        // The major and minor numbers must each be followed by a dot; without one there are fewer
        // than three components.
        if (i < 2 && dot == std::string::npos)
            return std::nullopt;
        // After the patch number one trailing '.' is passed over ("1.2.3." is 1.2.3).
        pos = dot == std::string::npos ? core.size() : dot + 1;
    }
    if (pos != core.size())
        return std::nullopt;
    return v;
}

// std::string::compare promises only the sign of its result, so it is brought to -1, 0 or 1 as
// compare_semver returns.
static int compare_bytes(const std::string &a, const std::string &b)
{
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numbers decide first, as integers, so 1.10.0 is above 1.9.0 although its text sorts lower. If
// either text is not a version, both are compared as plain bytes, so there is a result for any
// input.
int compare_semver(const std::string &a, const std::string &b)
{
    const std::optional<SemanticVersion> va = parse_semver(a);
    const std::optional<SemanticVersion> vb = parse_semver(b);
    if (!va || !vb)
        return compare_bytes(a, b);
    const int64_t xa[3] = {va->major, va->minor, va->patch};
    const int64_t xb[3] = {vb->major, vb->minor, vb->patch};
    for (int i = 0; i < 3; ++i)
        if (xa[i] != xb[i])
            return xa[i] < xb[i] ? -1 : 1;
    // With equal numbers a prerelease ranks below its release: 2.0.0-beta is lower than 2.0.0. Two
    // prereleases are ordered by their whole text.
    if (va->prerelease.empty() != vb->prerelease.empty())
        return va->prerelease.empty() ? 1 : -1;
    return compare_bytes(va->prerelease, vb->prerelease);
}

// Understands one operator and one version, not a list of ranges. An empty requirement and "*"
// accept any version text, even one that parse_semver refuses.
bool version_satisfies(const std::string &version, const std::string &requirement)
{
    if (requirement.empty() || requirement == "*")
        return true;
    // The two-character operators have to be tested before '>' and '<', which would otherwise
    // match ">=1.2.0" and leave "=1.2.0" as the version.
    if (requirement.rfind(">=", 0) == 0)
        return compare_semver(version, requirement.substr(2)) >= 0;
    if (requirement.rfind("<=", 0) == 0)
        return compare_semver(version, requirement.substr(2)) <= 0;
    if (requirement[0] == '>')
        return compare_semver(version, requirement.substr(1)) > 0;
    if (requirement[0] == '<')
        return compare_semver(version, requirement.substr(1)) < 0;
    // The caret means the same major number and at least the given version: ^1.2.0 accepts 1.9.0
    // but refuses 1.1.5 and 2.0.0. Both sides must parse here; there is no fallback to byte order.
    if (requirement[0] == '^') {
        const std::string rest = requirement.substr(1);
        const std::optional<SemanticVersion> v = parse_semver(version);
        const std::optional<SemanticVersion> r = parse_semver(rest);
        return v && r && v->major == r->major && compare_semver(version, rest) >= 0;
    }
    // Without an operator the texts must be identical; nothing is parsed.
    return version == requirement;
}

// Looks at the lowercase scheme prefix alone; host and path are not examined.
bool valid_web_url(const std::string &text)
{
    return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

// Accepts one spelling per number, so stored values can be compared as text.
bool parse_canonical_int64(const std::string &text, int64_t &out)
{
    int64_t v = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    const std::from_chars_result r = std::from_chars(first, last, v);
    // Printing the number again and comparing catches spellings that from_chars accepts but that
    // are not canonical: "007" prints as "7" and "-0" as "0". The pointer test refuses trailing
    // text such as "5x".
    if (r.ec != std::errc() || r.ptr != last || std::to_string(v) != text)
        return false;
    out = v;
    return true;
}

// The same rule serves values set by a user and values named in manifest conditions, as
// read_conditions calls it too.
bool valid_option_value(const ModOption &option, const std::string &value)
{
    switch (option.type) {
    case ModOptionType::boolean:
        return value == "true" || value == "false";
    case ModOptionType::choice:
        for (const ModChoice &c : option.choices)
            if (c.value == value)
                return true;
        return false;
    case ModOptionType::integer: {
        int64_t v = 0;
        // A step of zero or less must be refused before the next line, which divides by it.
        if (!parse_canonical_int64(value, v) || v < option.min || v > option.max || option.step <= 0)
            return false;
        // The distance from min is taken in unsigned arithmetic, because max - min may exceed
        // int64. With min -10 and step 5, the value 0 is 10 away and passes, while 3 is 13 away
        // and leaves 3.
        return (static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min)) % static_cast<uint64_t>(option.step) == 0;
    }
    }
    return false;
}

static int hex_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whitespace and '_' may stand anywhere, even between the two digits of a byte, so "1 2_34" gives
// 0x12 and 0x34. A "0x" prefix is refused because 'x' is no digit. Empty text succeeds with no
// bytes.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out)
{
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != '_')
            digits.push_back(c);
    if (digits.size() % 2 != 0)
        return false;
    // From here on a bad digit leaves out partly filled, so its content counts only when the
    // result is true.
    out.clear();
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_nibble(digits[i]);
        const int lo = hex_nibble(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// out keeps its value when the name is unknown. Names are matched exactly, in lowercase.
bool parse_value_encoding(const std::string &text, ModValueEncoding &out)
{
    static const struct {
        const char *name;
        ModValueEncoding value;
    } kNames[] = {
        {"u8", ModValueEncoding::u8},
        {"u16le", ModValueEncoding::u16le},
        {"u32le", ModValueEncoding::u32le},
        {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32},
    };
    for (const auto &n : kNames)
        if (text == n.name) {
            out = n.value;
            return true;
        }
    return false;
}

// Number of bytes a patched value covers in the image. The lui/ori form is two 4-byte MIPS
// instructions, each carrying half of the 32-bit value, hence 8.
uint64_t value_encoding_width(ModValueEncoding encoding)
{
    switch (encoding) {
    case ModValueEncoding::u8: return 1;
    case ModValueEncoding::u16le: return 2;
    case ModValueEncoding::u32le: return 4;
    case ModValueEncoding::mips_lui_ori_u32: return 8;
    }
    return 1;
}

// The limit follows the bits of the value, not the bytes written: the lui/ori pair covers 8 bytes
// but still holds 32 bits.
uint64_t value_encoding_max(ModValueEncoding encoding)
{
    switch (encoding) {
    case ModValueEncoding::u8: return 0xFF;
    case ModValueEncoding::u16le: return 0xFFFF;
    default: return 0xFFFFFFFFu;
    }
}

// A missing key reads as empty text, while a key of another type makes toml::find throw.
static std::string optional_string(const toml::value &entry, const char *key)
{
    return entry.contains(key) ? toml::find<std::string>(entry, key) : std::string();
}

// Adds to whatever conditions already holds and then checks the whole map, entries from before the
// call included. When it throws, conditions may already have been changed.
void read_conditions(const toml::value &entry, const std::vector<ModOption> &options, const std::string &feature,
                     ModConditions &conditions, const std::string &kind)
{
    const std::string when_option = optional_string(entry, "when_option");
    const std::string when_value = optional_string(entry, "when_value");
    if (when_option.empty() != when_value.empty())
        throw std::runtime_error(kind + " condition requires both when_option and when_value");
    // The short form goes in first, so that the "when" table below is tested against it for
    // contradictions.
    if (!when_option.empty())
        conditions[when_option] = when_value;
    if (entry.contains("when")) {
        const auto when = toml::find<std::map<std::string, std::string>>(entry, "when");
        for (const auto &[id, value] : when) {
            const auto it = conditions.find(id);
            // Naming an option in both forms is accepted if the values agree; two different values
            // could never hold together.
            if (it != conditions.end() && it->second != value)
                throw std::runtime_error(kind + " has conflicting conditions for " + id);
            conditions[id] = value;
        }
    }
    for (const auto &[id, value] : conditions) {
        const ModOption *option = nullptr;
        for (const ModOption &o : options)
            if (o.feature == feature && o.id == id) {
                option = &o;
                break;
            }
        if (!option)
            throw std::runtime_error(kind + " references unknown option");
        if (!valid_option_value(*option, value))
            throw std::runtime_error(kind + " condition has invalid option value");
    }
}

// Checks neighbouring pairs only, which is enough because the ordering is transitive. Fewer than
// two options leave nothing to compare and pass. Values come through lookup, so the caller decides
// which selections are being judged.
bool constraint_satisfied(const ModPackage &package, const ModConstraint &constraint, const ModValueLookup &lookup,
                          std::string *error)
{
    if (constraint.kind != ModConstraintKind::ordered_integer)
        return false;
    // Messages show the option's label; an id the package does not declare is shown as it is.
    const auto label = [&](const std::string &id) {
        const ModOption *o = find_option(package, constraint.feature, id);
        return o ? o->label : id;
    };
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string &prev = constraint.options[i - 1];
        const std::string &next = constraint.options[i];
        int64_t a = 0;
        int64_t b = 0;
        if (!parse_canonical_int64(lookup(prev), a) || !parse_canonical_int64(lookup(next), b)) {
            if (error)
                *error = "constraint references a non-integer value";
            return false;
        }
        const bool up = constraint.direction == ModOrderDirection::nondecreasing;
        // Equal neighbours pass in both directions. For nondecreasing values 2, 5, 4 the first
        // pair passes and the second fails, and the message names the second and third options.
        if (up ? a <= b : a >= b)
            continue;
        if (error)
            *error = label(prev) + (up ? " must be less than or equal to " : " must be greater than or equal to ") +
                     label(next);
        return false;
    }
    return true;
}

// The pointer leads into package.features, so it lasts only as long as the package and that vector
// stay unchanged. The two lookups below follow the same rule.
const ModFeature *find_feature(const ModPackage &package, const std::string &feature)
{
    for (const ModFeature &f : package.features)
        if (f.id == feature)
            return &f;
    return nullptr;
}

// Feature and id form the key together, since features of one package may use the same option id.
const ModOption *find_option(const ModPackage &package, const std::string &feature, const std::string &option)
{
    for (const ModOption &o : package.options)
        if (o.feature == feature && o.id == option)
            return &o;
    return nullptr;
}

const ModResource *find_resource(const ModPackage &package, const std::string &feature, const std::string &resource)
{
    for (const ModResource &r : package.resources)
        if (r.feature == feature && r.id == resource)
            return &r;
    return nullptr;
}

// out is replaced only after the whole file has been read, so on failure the caller keeps its old
// bytes. An empty file succeeds with an empty vector.
bool read_file(const fs::path &path, std::vector<uint8_t> &out, std::string *error)
{
    const auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder or device opens but has no size to take whole.
        const bool is_regular = S_ISREG(st.st_mode);
        ::close(fd);
        return fail(is_regular ? "archive is too large" : "cannot open " + path.string());
    }
    // The size is checked before the buffer is allocated, so a huge file costs no memory.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kModFileLimit) {
        ::close(fd);
        return fail("archive is too large");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may deliver less than was asked, so the loop continues from done. A signal that
    // interrupts the call only causes another try.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Reaching the end early means the file shrank after fstat or a read failed; a partial buffer
    // is not handed out.
    if (done != bytes.size())
        return fail("cannot read " + path.string());
    out = std::move(bytes);
    return true;
}

// Judges a whole relative name as an archive stores it, with either separator, whatever the
// platform's own separator is.
bool safe_archive_name(const std::string &name)
{
    if (name.empty() || name.size() > 512)
        return false;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(name.front()) || separator(name.back()))
        return false;
    // Refuses a drive prefix such as "C:". Setting bit 0x20 turns 'C' (0x43) into 'c' (0x63), so
    // one range test covers both cases.
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (name.size() > 1 && name[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z'))
        return false;
    // Lexical normalisation with both separators: repeated separators collapse, "." drops out, ".."
    // cancels the element before it; what is left must be plain names only (a trailing separator
    // leaves an empty one, a name that climbs out keeps a "..", one that cancels whole becomes ".").
    std::string slashed = name;
    for (char &c : slashed)
        if (c == '\\')
            c = '/';
    // "a/../b" becomes "b" and passes, while "a/../../b" becomes "../b" and is refused by the
    // loop. The backslashes are converted first because POSIX paths treat them as ordinary
    // characters.
    const fs::path normal = fs::path(slashed).lexically_normal();
    for (const fs::path &element : normal) {
        const std::string e = element.string();
        if (e.empty() || e == "." || e == "..")
            return false;
    }
    return true;
}

// SHA-256 as 64 lowercase hex digits, high half of each byte first: 0xA7 is written as "a7".
std::string fingerprint_bytes(const uint8_t *data, size_t size)
{
    uint8_t digest[32];
    psx_sha256_compute(data, size, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

std::string fingerprint_text(const std::string &text)
{
    return fingerprint_bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace VelmorathV4
