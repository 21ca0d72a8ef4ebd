// mod_package_internal: the small judges the package manager's files share: identifiers, versions
// and version requirements, option values, hexadecimal bytes, value encodings, entry conditions,
// ordered-integer constraints, lookups inside a package, whole-file reads, package-relative names
// and text digests (the readers over toml11 values are mod_package_toml.h's). Private to mods/. No
// state, no logging; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_resolution.h"

namespace VelmorathV4 {

// ---- identifiers and texts ----

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_', not beginning or ending with '.'.
bool valid_identifier(const std::string &text);
// Exactly 64 characters of 0-9 and a-f.
bool lowercase_sha256_text(const std::string &text);
// A text that can name one folder below installed/<id>/: 1 to 255 bytes, no '/', '\\', NUL or other
// control byte, and not "." or "..". Package ids and versions become such folder names.
bool safe_path_element(const std::string &text);

// ---- versions ----

struct SemanticVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease; // everything after the first '-'; empty for a release
};

// Three dot-separated decimal components (leading zeros allowed, each within int64), one optional
// trailing '.', then an optional '-' and a free prerelease text. No build metadata: a '+' before
// the first '-' makes the text invalid.
std::optional<SemanticVersion> parse_semver(const std::string &text);
// Sign: a below, equal to or above b. Invalid texts compare bytewise as whole texts; a release ranks
// above its pre-releases, which compare bytewise.
int compare_semver(const std::string &a, const std::string &b);
// "", "*", ">=v", "<=v", ">v", "<v", "^v" (same major and not below), else byte-exact equality.
bool version_satisfies(const std::string &version, const std::string &requirement);

// ---- values ----

// Begins with "https://" or "http://" (lower case).
bool valid_web_url(const std::string &text);
// The canonical decimal text of a signed 64-bit integer: optional '-', digits, no '+', no leading
// zero, no blank, "-0" refused. out is written only on success.
bool parse_canonical_int64(const std::string &text, int64_t &out);
// Whether value is a selectable value of the option (boolean "true"/"false", a declared choice, or
// a canonical integer in [min, max] on the step grid from min).
bool valid_option_value(const ModOption &option, const std::string &value);
// Hex digit pairs after white space and '_' are removed. Odd length: false, out untouched. A bad
// pair: false, the bytes before it stay in out. Empty text: true with no bytes.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out);
// "u8", "u16le", "u32le", "mips_lui_ori_u32"; out untouched on false.
bool parse_value_encoding(const std::string &text, ModValueEncoding &out);
// Bytes an encoded value takes in the guard (1, 2, 4; 8 for a LUI/ORI pair) and its largest value.
uint64_t value_encoding_width(ModValueEncoding encoding);
uint64_t value_encoding_max(ModValueEncoding encoding);

// Value of an option id, as the caller sees it (defaults, effective selections...).
using ModValueLookup = std::function<std::string(const std::string &option_id)>;
// Whether an ordered_integer constraint holds over the looked-up values; false for any other kind
// (no message). *error (when given) explains a failure.
bool constraint_satisfied(const ModPackage &package, const ModConstraint &constraint, const ModValueLookup &lookup,
                          std::string *error);

// First match in declaration order, or null; valid while the package is unchanged.
const ModFeature *find_feature(const ModPackage &package, const std::string &feature);
const ModOption *find_option(const ModPackage &package, const std::string &feature, const std::string &option);
const ModResource *find_resource(const ModPackage &package, const std::string &feature, const std::string &resource);

// ---- package files ----

// Files a package hands us are read whole, so one call holds at most this much.
constexpr uint64_t kModFileLimit = 0x10000000; // 256 MiB

// Reads the whole regular file. Errors: "cannot open <path>", "archive is too large" (above the
// limit or size unknown), "cannot read <path>". *error written only on failure.
bool read_file(const std::filesystem::path &path, std::vector<uint8_t> &out, std::string *error);
// A name that stays inside the package folder: 1 to 512 bytes, no NUL or control byte, no leading
// '/' or '\\', no drive prefix, and after lexical normalisation (both separators) no empty, "." or
// ".." element left (so no trailing separator either).
bool safe_archive_name(const std::string &name);
// SHA-256 of the text's bytes as 64 lowercase hex digits.
std::string fingerprint_text(const std::string &text);
std::string fingerprint_bytes(const uint8_t *data, size_t size);

// Well-formed UTF-8 (what TOML files must hold).
bool valid_utf8(const std::string &text);

// ---- catalog and state ----

// Drops the developer-channel features and everything that belongs to them; whether a feature is left.
bool strip_developer_features(ModPackage &package);
// The version a selection designates: its named version exactly, else the highest by compare_semver
// (the first in key order among equals); null when there is none.
const ModPackage *find_selected(const ModCatalog &catalog, const std::string &id, const ModSelection &selection);
// text as a TOML basic string with every character TOML needs escaped.
std::string quote_toml(const std::string &text);

// ---- reading a selection ----

// Exactly one feature, and it is the implicit "legacy" one.
bool legacy_style(const ModPackage &package);
// The package switch for a legacy feature, an explicit choice, else default_enabled.
bool stated_feature_state(const ModFeature &feature, const ModSelection &selection);
// The selection's record for a non-legacy feature of the package, or null.
const ModFeatureSelection *find_feature_selection(const ModPackage &package, const ModSelection &selection,
                                                  const std::string &feature);
// The stored value as stored, else the option's default, else empty.
std::string effective_option_value(const ModPackage &package, const ModSelection &selection, const std::string &feature,
                                   const std::string &option);
// The bound path, unchecked; else the resource's default when it exists with the right kind and its
// canonical form lies inside the canonical package folder; else empty.
std::filesystem::path effective_resource_path(const ModPackage &package, const ModSelection &selection,
                                              const std::string &feature, const std::string &resource);
// Every condition equals the option's effective value.
bool conditions_match(const ModPackage &package, const ModSelection &selection, const std::string &feature,
                      const ModConditions &conditions);
// A constraint as it binds while its feature is on.
bool runtime_constraint_satisfied(const ModPackage &package, const ModSelection &selection,
                                  const ModConstraint &constraint, std::string *error);
// The first failing constraint's feature and text.
bool package_constraints_satisfied(const ModPackage &package, const ModSelection &selection,
                                   std::string &failing_feature, std::string &error);
// Switches on, inside the package, what the feature's requires_feature constraints name
// (recursively; applying holds the features on the current path, which stops cycles).
bool apply_feature_requirements(const ModPackage &package, ModSelection &selection, const std::string &feature,
                                std::set<std::string> &applying, std::string *error);
// Switches off, explicitly, every feature whose requires_feature constraint no longer holds.
void cascade_unsatisfied_feature_requirements(const ModPackage &package, ModSelection &selection);

// The text a plan's fingerprint is the SHA-256 of: the source disc, each package with its feature
// states and option values, then every write, overlay, derived disc, plugin and resource.
std::string mod_plan_text(const ModCatalog &catalog, const ModResolution &plan, const std::string &disc_sha256);

// ---- ZIP archives ----

// One canonical Huffman code: the number of codes of each length (counts[0]: symbols without one)
// and the coded symbols ordered by length, then by value.
struct DeflateHuffman {
    uint16_t counts[16] = {};
    std::vector<uint16_t> symbols;
};

// Lays out the code of a list of code lengths. False for a length above 15, no code at all, or an
// over-subscribed set; an incomplete set is accepted.
bool build_huffman(const std::vector<uint8_t> &lengths, DeflateHuffman &table);
// Decodes one raw DEFLATE stream into exactly expected bytes. False when the stream is malformed,
// ends early, refers before its start or decodes to any other length; out is then garbage.
bool inflate_deflate(const uint8_t *in, size_t in_size, size_t expected, std::vector<uint8_t> &out);

// One central-directory entry.
struct ZipEntry {
    std::string name; // backslashes turned into '/'
    uint16_t method = 0; // 0 stored, 8 deflated
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool directory = false; // name ends with '/'
    size_t data_offset = 0; // where the stored bytes begin (after the local header)
};

// Archives are read whole, so these bound one install.
constexpr size_t kZipMaxEntries = 0x1000;
constexpr uint64_t kZipMaxExpanded = 0x10000000; // 256 MiB in all entries together

// Checks the whole central directory and every local header before anything is extracted: the end
// record, counts and sizes, names (safe, no link entries), methods, payload bounds and entries that
// share bytes. False with the reason (the texts install_archive reports).
bool zip_read_directory(const std::vector<uint8_t> &archive, std::vector<ZipEntry> &entries, std::string &error);
// The entry's bytes, decoded and checked against its CRC-32.
bool zip_entry_bytes(const std::vector<uint8_t> &archive, const ZipEntry &entry, std::vector<uint8_t> &out,
                     std::string &error);

} // namespace VelmorathV4
