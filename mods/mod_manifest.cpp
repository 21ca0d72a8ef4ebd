// mod_manifest: read_manifest, the one reader of manifest.toml. A single pass in the manifest's
// section order; the first fault ends it with "<path>: <reason>". Reads the overlay files and checks
// the derived-disc patches a manifest names; keeps no state.
#include "mods/mod_package_manager.h"

#include <algorithm>
#include <stdexcept>
#include <cstdint>
#include <utility>

#include "mods/mod_package_internal.h"
#include "mods/mod_package_toml.h"
#include "runtime/config/config_file.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

// A manifest is a page or two of TOML; anything this large is not one.
constexpr std::uintmax_t kManifestBytes = 4u << 20;
// Handed to the TOML parsing helper together with the text.
constexpr int kManifestNesting = 64;
// 512 MiB (536,870,912 bytes), the largest size a verified resource may declare; the limit itself
// is allowed.
constexpr int64_t kVerifiedMediaMax = 0x20000000;

// Throwing lets the section readers nest without passing results up; read_manifest catches it and
// adds the path. Because it never returns, code after "if (!o) fail(...)" may use o as non-null.
[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

// The three ways a key is read. required: present and of the type, else the TOML library's error.
template <class T> T required(const toml::value &table, const char *key)
{
    // toml::find throws for a missing key as well as for a wrong type. Both exceptions derive from
    // std::exception and end in read_manifest's handler.
    return toml::find<T>(table, key);
}

// optional, strict: absent takes the default; present must have the type.
template <class T> T strict(const toml::value &table, const char *key, T fallback)
{
    // The contains test is what separates "absent" from "wrong type": only the first gets the
    // fallback, the second still throws.
    return table.contains(key) ? toml::find<T>(table, key) : fallback;
}

// Knows strings, booleans and integers. Every other T lands in the integer branch, so lenient
// needs a new branch here before it can read another type.
template <class T> bool has_type(const toml::value &v)
{
    if constexpr (std::is_same_v<T, std::string>)
        return v.is_string();
    else if constexpr (std::is_same_v<T, bool>)
        return v.is_boolean();
    else
        return v.is_integer();
}

// optional, lenient: absent or of another type takes the default silently.
template <class T> T lenient(const toml::value &table, const char *key, T fallback)
{
    // A mistyped value gives no message: hidden = "yes" is a string, not a boolean, and reads as
    // false.
    if (!table.contains(key))
        return fallback;
    const toml::value &v = table.at(key);
    return has_type<T>(v) ? toml::get<T>(v) : fallback;
}

// The entries of an array-of-tables key; a value of another type is the TOML library's error.
const toml::array &entries(const toml::value &root, const char *key)
{
    // The result refers into the document and is valid only as long as root lives. An absent key
    // throws too, which is why callers with an optional section test contains first.
    return toml::find(root, key).as_array();
}

// The keys of a table in file order (toml11 keeps tables unordered), so "the first unknown key" is
// the one the author wrote first. The value's offset in the text orders them; a source location
// would recount the lines of the whole text for every key.
std::vector<std::string> keys_in_file_order(const toml::value &table)
{
    // A value without a source region gets SIZE_MAX and sorts last. Equal offsets fall back to
    // comparing the key names, so the order does not depend on the hash table.
    std::vector<std::pair<size_t, std::string>> keyed;
    for (const auto &[key, value] : table.as_table()) {
        const auto *where = dynamic_cast<const toml::detail::region *>(toml::detail::get_region(value));
        keyed.emplace_back(where ? static_cast<size_t>(where->first() - where->begin()) : SIZE_MAX, key);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> keys;
    for (auto &k : keyed)
        keys.push_back(std::move(k.second));
    return keys;
}

// Turns a misspelt key into an error where a lenient read would quietly take the default: "adend"
// in a replace_from table is refused instead of leaving the addend at 0. The key is appended to
// what, which therefore ends in a colon and a space.
void refuse_unknown_keys(const toml::value &table, std::initializer_list<const char *> allowed, const std::string &what)
{
    table.as_table(); // a value that is not a table is the TOML library's error
    for (const std::string &key : keys_in_file_order(table)) {
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char *a) { return key == a; });
        if (!known)
            fail(what + key);
    }
}

// Integer option of a feature, or null.
const ModOption *integer_option(const ModPackage &p, const std::string &feature, const std::string &id)
{
    // An absent option and one of another type both give null, so callers need one check and one
    // message. It finds only what options() has already stored.
    const ModOption *o = find_option(p, feature, id);
    return o && o->type == ModOptionType::integer ? o : nullptr;
}

// Every selectable value of the option plus addend lies within 0..the encoding's largest value.
bool range_fits(const ModOption &o, int64_t addend, ModValueEncoding encoding)
{
    // Checking the two ends is enough, as all values lie between them. For min -5, max 250 and
    // addend 5 the ends are 0 and 255, which fits when the encoding's maximum is 255. An addition
    // that overflows 64 bits counts as not fitting.
    int64_t lo = 0;
    int64_t hi = 0;
    if (__builtin_add_overflow(o.min, addend, &lo) || __builtin_add_overflow(o.max, addend, &hi))
        return false;
    // The cast of hi is sound because options() refuses max < min: once lo is not negative, hi is
    // not either.
    return lo >= 0 && static_cast<uint64_t>(hi) <= value_encoding_max(encoding);
}

// Eight guard bytes holding "lui r, imm" then "ori r, r, imm" with r != 0 (little-endian words).
bool linked_lui_ori(const uint8_t *b)
{
    // The caller must supply eight readable bytes. The low five bits of b[2] are the register LUI
    // writes. For 01 80 04 3C, b[3] is 3C, b[2] is below 20 hex, and r is 4.
    const unsigned r = b[2] & 0x1F;
    if (b[3] != 0x3C || b[2] >= 0x20 || r == 0)
        return false;
    if (b[7] < 0x34 || b[7] > 0x37)
        return false;
    // The ORI source register straddles two bytes: its high two bits are in b[7], its low three in
    // b[6]. For 00 00 84 34 that is 0 << 3 | 0x84 >> 5 = 4, and the target, 0x84 & 0x1F, is 4 as
    // well, so the pair is linked.
    const unsigned ori_rs = static_cast<unsigned>((b[7] & 3) << 3) | (b[6] >> 5);
    return ori_rs == r && (b[6] & 0x1F) == r;
}

// A value of width W at offset inside a guard of length E.
bool fits_guard(int64_t offset, uint64_t width, size_t guard)
{
    // Written as a subtraction after the bound check, so a huge offset cannot wrap. With a guard
    // of 8 bytes and a width of 2, offset 6 leaves 2 and fits, while offset 7 leaves 1 and does
    // not.
    return static_cast<uint64_t>(offset) <= guard && guard - static_cast<uint64_t>(offset) >= width;
}

// Gives the container's first condition as a separate key and value. Without conditions the key is
// empty and value is left as it was.
std::string smallest_key_value(const ModConditions &c, std::string &value)
{
    if (c.empty())
        return {};
    value = c.begin()->second;
    return c.begin()->first;
}

// Walks the document once and fills p section by section. Later sections look up features, options
// and resources that earlier ones stored in p, so the methods depend on the call order in
// read_manifest. It holds references only; the document and the package must outlive it.
struct Reader {
    const toml::value &root;
    ModPackage &p;
    bool legacy = false; // no [[feature]]: later sections belong to "legacy"

    // "feature" of an option, resource or patch: required in feature-style packages; a legacy
    // package ignores the key.
    std::string entry_feature(const toml::value &entry) const
    {
        // The fixed name matches the id of the single feature that features() creates for such a
        // package, so the lookups that follow succeed.
        return legacy ? std::string("legacy") : required<std::string>(entry, "feature");
    }

    // Has to run before package_keys, which judges the values stored here.
    void identity(int64_t &format_version);
    // Sets p.format_version, which the later sections compare against for their own minimum
    // versions.
    void package_keys(int64_t format_version);
    void features();
    void options();
    void resources();
    void constraints();
    void requirements();
    void patches();
    // This and patch_fields are called from patches() once the feature, target, offset and
    // expected bytes of x are set, because they check against all of these.
    void patch_replace_from(const toml::value &table, ModPatch &x);
    void patch_fields(const toml::value &fields, ModPatch &x);
    void overlays();
    void plugins();
    void derived_discs();
};

// Reads the descriptive keys and checks their types, but leaves the rules for the id, the version
// and the format number to package_keys. A bad author link is therefore reported before an
// unsupported format_version.
void Reader::identity(int64_t &format_version)
{
    format_version = required<int64_t>(root, "format_version");
    p.id = required<std::string>(root, "id");
    p.version = required<std::string>(root, "version");
    p.name = required<std::string>(root, "name");
    p.author = strict<std::string>(root, "author", "");
    if (root.contains("author_link")) {
        for (const toml::value &entry : entries(root, "author_link")) {
            ModAuthorLink link;
            link.name = required<std::string>(entry, "name");
            link.url = required<std::string>(entry, "url");
            // Link names are compared as exact text, so two that differ only in case both pass.
            const bool taken = std::any_of(p.author_links.begin(), p.author_links.end(),
                                           [&](const ModAuthorLink &l) { return l.name == link.name; });
            if (link.name.empty() || taken)
                fail("empty or duplicate author link name");
            if (!valid_web_url(link.url))
                fail("author link URL must use http or https");
            p.author_links.push_back(link);
        }
    }
    p.description = strict<std::string>(root, "description", "");
    p.license = strict<std::string>(root, "license", "");
    p.source_name = strict<std::string>(root, "source_name", "");
    p.source_url = strict<std::string>(root, "source_url", "");
    // The fallback name is given only when there is a URL to label; a source_name without a URL is
    // kept as written.
    if (!p.source_url.empty()) {
        if (!valid_web_url(p.source_url))
            fail("source URL must use http or https");
        if (p.source_name.empty())
            p.source_name = "Project page";
    }
    p.resolver = strict<std::string>(root, "resolver", "declarative");
    p.save_compatibility = strict<std::string>(root, "save_compatibility", "shared");
    // This becomes the starting channel of each feature; see features().
    if (!mod_channel_from_name(strict<std::string>(root, "channel", "stable"), p.channel))
        fail("channel must be stable, experimental or developer");
}

void Reader::package_keys(int64_t format_version)
{
    // The whole 64-bit value is judged: a 32-bit read would take 4294967297 for 1.
    if (format_version < 1 || format_version > 10)
        fail("unsupported format_version");
    // Cannot lose bits: the value is between 1 and 10 here.
    p.format_version = static_cast<int32_t>(format_version);
    if (!valid_identifier(p.id))
        fail("invalid package id");
    if (!parse_semver(p.version))
        fail("invalid semantic version");
    // Installing publishes the package to installed/<id>/<version>: the version must be one plain
    // folder name, whatever its prerelease text holds.
    if (!safe_path_element(p.version))
        fail("version is not a safe folder name");
    if (p.name.empty())
        fail("package name is empty");
    // rfind with position 0 tests whether the text starts with "builtin:".
    if (p.resolver != "declarative" && p.resolver.rfind("builtin:", 0) != 0)
        fail("resolver must be declarative or builtin:<id>");
    if (p.save_compatibility != "shared" && p.save_compatibility != "isolated")
        fail("save_compatibility must be shared or isolated");

    // Read leniently, so a value that is not a string counts as no preparer. resources() later
    // relies on this field for input-only sources.
    p.prepare = lenient<std::string>(root, "prepare", "");
    if (!p.prepare.empty() && (p.format_version < 9 || !valid_identifier(p.prepare)))
        fail("media preparation requires format_version 9 and a valid provider id");

    if (root.contains("target")) {
        for (const toml::value &entry : entries(root, "target")) {
            ModTarget t;
            t.game_id = required<std::string>(entry, "game_id");
            // Both hashes may be missing here. A package with overlays needs disc_sha256 on its
            // targets all the same, and overlays() checks that at its end.
            t.exe_sha256 = strict<std::string>(entry, "exe_sha256", "");
            t.disc_sha256 = strict<std::string>(entry, "disc_sha256", "");
            if (t.game_id.empty())
                fail("target game_id is empty");
            p.targets.push_back(t);
        }
    }
    // Stands outside the branch above so that a missing key and an empty array are both refused.
    if (p.targets.empty())
        fail("package has no [[target]] entries");

    if (root.contains("dependency")) {
        for (const toml::value &entry : entries(root, "dependency")) {
            ModRequirement d;
            d.id = required<std::string>(entry, "id");
            // Without a version the dependency is stored as "*". The text is not parsed at this
            // point.
            d.version = strict<std::string>(entry, "version", "*");
            if (!valid_identifier(d.id))
                fail("invalid dependency id");
            p.dependencies.push_back(d);
        }
    }
    if (root.contains("conflicts")) {
        // Unlike the sections around it, this is a plain array of strings; an element of another
        // type is the TOML library's error.
        p.conflicts = required<std::vector<std::string>>(root, "conflicts");
        for (const std::string &c : p.conflicts)
            if (!valid_identifier(c))
                fail("invalid conflict id");
    }
}

void Reader::features()
{
    // A manifest without the key gets one made-up feature carrying the package's own name, author,
    // description and channel. The legacy flag then steers the later sections: requirements,
    // overlays and plugins are refused, while derived discs become possible.
    if (!root.contains("feature")) {
        legacy = true;
        ModFeature f;
        f.id = "legacy";
        f.name = p.name;
        f.author = p.author;
        f.description = p.description;
        f.channel = p.channel;
        f.legacy = true;
        p.features.push_back(f);
        return;
    }
    const toml::array &list = entries(root, "feature");
    for (const toml::value &entry : list) {
        ModFeature f;
        f.id = required<std::string>(entry, "id");
        f.name = required<std::string>(entry, "name");
        f.author = strict<std::string>(entry, "author", "");
        f.description = strict<std::string>(entry, "description", "");
        f.group = strict<std::string>(entry, "group", "General");
        f.default_enabled = lenient<bool>(entry, "default_enabled", false);
        f.hidden = lenient<bool>(entry, "hidden", false);
        // The package channel is the default, and an entry may replace it from format 6 on. The
        // key is tested with contains so that an older manifest using it is refused and not
        // silently ignored.
        f.channel = p.channel;
        if (entry.contains("channel")) {
            if (p.format_version < 6)
                fail("per-feature channel requires format_version 6");
            if (!mod_channel_from_name(required<std::string>(entry, "channel"), f.channel))
                fail("channel must be stable, experimental or developer");
        }
        // The lookup sees only the entries stored so far, so the second of two equal ids is the
        // one refused.
        if (!valid_identifier(f.id) || find_feature(p, f.id))
            fail("invalid or duplicate feature id");
        if (f.name.empty())
            fail("feature name is empty");
        p.features.push_back(f);
    }
    // An empty "feature" array does not make the package legacy: the key is present, so the branch
    // above was not taken, and the package is refused here.
    if (list.empty())
        fail("package has no [[feature]] entries");
}

// Works in two passes. The first reads and checks each option by itself; the second resolves
// disabled_by, when all options are known.
void Reader::options()
{
    if (root.contains("option")) {
        for (const toml::value &entry : entries(root, "option")) {
            ModOption o;
            o.feature = entry_feature(entry);
            o.id = required<std::string>(entry, "id");
            o.label = required<std::string>(entry, "label");
            o.description = strict<std::string>(entry, "description", "");
            o.group = strict<std::string>(entry, "group", "General");
            o.disabled_by = strict<std::string>(entry, "disabled_by", "");
            const std::string type = required<std::string>(entry, "type");
            if (!find_feature(p, o.feature))
                fail("option references unknown feature");
            // Ids have to be unique within a feature only; two features may each have an option of
            // the same id.
            if (!valid_identifier(o.id) || find_option(p, o.feature, o.id))
                fail("invalid or duplicate option id");
            if (type == "choice") {
                o.type = ModOptionType::choice;
                o.default_value = required<std::string>(entry, "default");
                // The choices are collected before the default is judged, because
                // valid_option_value needs them in o.
                for (const toml::value &c : entries(entry, "choice"))
                    o.choices.push_back({required<std::string>(c, "value"), required<std::string>(c, "label")});
                if (!valid_option_value(o, o.default_value))
                    fail("choice default is not declared");
            } else if (type == "boolean") {
                o.type = ModOptionType::boolean;
                o.default_value = lenient<std::string>(entry, "default", "false");
                if (o.default_value != "true" && o.default_value != "false")
                    fail("boolean default must be true or false");
            } else if (type == "integer") {
                o.type = ModOptionType::integer;
                o.min = required<int64_t>(entry, "min");
                o.max = required<int64_t>(entry, "max");
                o.step = lenient<int64_t>(entry, "step", 1);
                const int64_t def = required<int64_t>(entry, "default");
                // The default must lie on the grid that starts at min: with min -10 and step 5, 5
                // is 15 above min and passes, while 4 is 14 above and fails. The differences are
                // unsigned because a signed one could overflow for a wide range. step >= 1 is
                // tested first, which keeps the modulo from dividing by zero.
                const bool ok = o.max >= o.min && o.step >= 1 && def >= o.min && def <= o.max &&
                                (static_cast<uint64_t>(def) - static_cast<uint64_t>(o.min)) %
                                        static_cast<uint64_t>(o.step) == 0;
                if (!ok)
                    fail("invalid integer bounds/default");
                // Stored as decimal text, since the default of every option type shares one string
                // field.
                o.default_value = std::to_string(def);
            } else {
                fail("unknown option type");
            }
            p.options.push_back(o);
        }
    }
    // Runs after the loop above so that an option can name a boolean declared further down the
    // file.
    for (const ModOption &o : p.options) {
        if (o.disabled_by.empty())
            continue;
        if (o.disabled_by == o.id)
            fail("option disabled_by references itself");
        // The lookup uses the option's own feature, so a boolean of the same id in another feature
        // does not count.
        const ModOption *by = find_option(p, o.feature, o.disabled_by);
        if (!by || by->type != ModOptionType::boolean)
            fail("option disabled_by must name a boolean option in the same feature");
    }
}

// Each entry is checked in full before it is stored. Overlays look resources up later and build on
// the size and hash rules enforced here.
void Reader::resources()
{
    if (!root.contains("resource"))
        return;
    if (p.format_version < 5)
        fail("resources require format_version 5");
    static const char *const kFormats[] = {"file", "folder", "directory", "psx-disc", "n64-rom"};
    for (const toml::value &entry : entries(root, "resource")) {
        ModResource r;
        r.feature = entry_feature(entry);
        r.id = required<std::string>(entry, "id");
        r.label = required<std::string>(entry, "label");
        r.description = lenient<std::string>(entry, "description", "");
        r.file_patterns = lenient<std::string>(entry, "file_patterns", "");
        r.file_description = lenient<std::string>(entry, "file_description", "");
        r.format = lenient<std::string>(entry, "format", "file");
        r.required = lenient<bool>(entry, "required", false);
        const bool media_format = r.format == "psx-disc" || r.format == "n64-rom";
        // Any one of the three triggers the whole rule. A "file" with only a sha256 fails for its
        // missing size, a "psx-disc" needs both, and a "folder" with a hash is refused because
        // only files and media have one.
        if (entry.contains("size") || entry.contains("sha256") || media_format) {
            if (p.format_version < 8)
                fail("verified media requires format_version 8");
            r.size = required<int64_t>(entry, "size");
            r.sha256 = required<std::string>(entry, "sha256");
            // size is from 1 to kVerifiedMediaMax inclusive. overlays() later takes slices out of
            // this size, so it must be a real positive length.
            if (r.size < 1 || r.size > kVerifiedMediaMax || !lowercase_sha256_text(r.sha256) ||
                !(media_format || r.format == "file"))
                fail("invalid verified media identity or format");
        }
        r.shared_source = lenient<std::string>(entry, "shared_source", "");
        r.input_only = lenient<bool>(entry, "input_only", false);
        r.hidden = lenient<bool>(entry, "hidden", false);
        r.default_path = lenient<std::string>(entry, "default", "");
        // A default names something inside the package itself. It therefore excludes a declared
        // hash, an input-only source and a shared source, and it needs one of the plain file or
        // folder formats.
        if (!r.default_path.empty()) {
            const bool plain = r.format == "file" || r.format == "folder" || r.format == "directory";
            if (!safe_archive_name(r.default_path) || !r.sha256.empty() || r.input_only || !r.shared_source.empty() ||
                !plain)
                fail("resource default must be a safe package-relative file or folder");
        }
        // One version gate for three keys. The lenient reads above have already turned mistyped
        // values into defaults, so such a key does not trip it.
        if ((r.input_only || r.hidden || !r.shared_source.empty()) && p.format_version < 9)
            fail("source bindings require format_version 9");
        // Sharing is for inputs only: a shared_source without input_only = true is refused, even
        // when its id is valid.
        if (!r.shared_source.empty() && (!r.input_only || !valid_identifier(r.shared_source)))
            fail("shared_source requires an input resource and valid id");
        // p.prepare was read in package_keys, so the preparer must be named at package level.
        if (r.input_only && p.prepare.empty())
            fail("source inputs require a trusted preparer");
        if (!find_feature(p, r.feature))
            fail("resource references unknown feature");
        if (!valid_identifier(r.id) || find_resource(p, r.feature, r.id))
            fail("invalid or duplicate resource id");
        if (r.label.empty())
            fail("resource label is empty");
        // Reached after the media rules, so an unknown format that also declares a size and hash
        // is reported there with the media message.
        if (std::none_of(std::begin(kFormats), std::end(kFormats), [&](const char *f) { return r.format == f; }))
            fail("unsupported resource format");
        p.resources.push_back(r);
    }
}

// Handles two kinds of rule: one feature needing another, and integer options that must stay in
// order. Both are checked against the features and options already stored.
void Reader::constraints()
{
    if (!root.contains("constraint"))
        return;
    if (p.format_version < 3)
        fail("constraints require format_version 3");
    for (const toml::value &entry : entries(root, "constraint")) {
        ModConstraint c;
        // Read directly and not through entry_feature, so a constraint has to name its feature
        // even in a legacy package, where the only one is "legacy".
        c.feature = required<std::string>(entry, "feature");
        const std::string kind = required<std::string>(entry, "kind");
        if (!find_feature(p, c.feature))
            fail("constraint references unknown feature");
        if (kind == "requires_feature") {
            c.kind = ModConstraintKind::requires_feature;
            if (p.format_version < 4)
                fail("requires_feature constraints require format_version 4");
            c.requires_feature = required<std::string>(entry, "requires_feature");
            if (!find_feature(p, c.requires_feature))
                fail("requires_feature references unknown feature");
            c.requires_option = lenient<std::string>(entry, "requires_option", "");
            c.requires_value = lenient<std::string>(entry, "requires_value", "");
            // The option and its value come as a pair or not at all. An empty string counts as not
            // given, the same as a missing key.
            if (c.requires_option.empty() != c.requires_value.empty())
                fail("requires_feature option constraint requires both requires_option and requires_value");
            if (!c.requires_option.empty()) {
                const ModOption *o = find_option(p, c.requires_feature, c.requires_option);
                if (!o)
                    fail("requires_feature references unknown option");
                // The value is judged against the option of the required feature, not against one
                // of the feature that owns the constraint.
                if (!valid_option_value(*o, c.requires_value))
                    fail("requires_feature references invalid option value");
            }
        } else if (kind == "ordered_integer") {
            c.kind = ModConstraintKind::ordered_integer;
            const std::string direction = required<std::string>(entry, "direction");
            c.options = required<std::vector<std::string>>(entry, "options");
            if (direction == "nondecreasing")
                c.direction = ModOrderDirection::nondecreasing;
            else if (direction == "nonincreasing")
                c.direction = ModOrderDirection::nonincreasing;
            else
                fail("ordered_integer direction must be nondecreasing or nonincreasing");
            if (c.options.size() < 2)
                fail("ordered_integer requires at least two options");
            for (size_t i = 0; i < c.options.size(); ++i) {
                if (!integer_option(p, c.feature, c.options[i]))
                    fail("ordered_integer must reference same-feature integer options");
                // Searches only the elements before i; ending at position i means none was equal.
                // For {a, b, a} the third step finds "a" at 0 instead of 2 and refuses.
                if (std::find(c.options.begin(), c.options.begin() + static_cast<std::ptrdiff_t>(i), c.options[i]) !=
                    c.options.begin() + static_cast<std::ptrdiff_t>(i))
                    fail("ordered_integer contains a duplicate option");
            }
            std::string why;
            // Feeds the check with each option's default, so a package whose untouched settings
            // break its own rule is refused on reading. The loop above has proved that the options
            // exist; the empty string is only a fallback.
            const ModValueLookup defaults = [&](const std::string &id) {
                const ModOption *o = find_option(p, c.feature, id);
                return o ? o->default_value : std::string();
            };
            if (!constraint_satisfied(p, c, defaults, &why))
                fail("constraint defaults are invalid: " + why);
        } else {
            fail("unknown constraint kind");
        }
        p.constraints.push_back(c);
    }
}

void Reader::requirements()
{
    // Requirements point at features of other packages. Only the form of those ids can be judged
    // here, not whether such a package is present.
    if (!root.contains("requirement"))
        return;
    if (legacy)
        fail("requirements require explicit [[feature]] ownership");
    if (p.format_version < 7)
        fail("requirements require format_version 7");
    for (const toml::value &entry : entries(root, "requirement")) {
        // The when keys are permitted but not read in this method; the entry is passed on to
        // read_conditions for them.
        refuse_unknown_keys(entry,
                            {"feature", "package", "version", "requires_feature", "when_option", "when_value", "when"},
                            "requirement has unknown field: ");
        ModFeatureRequirement q;
        q.feature = required<std::string>(entry, "feature");
        if (!find_feature(p, q.feature))
            fail("requirement references unknown feature");
        q.package = required<std::string>(entry, "package");
        q.requires_feature = required<std::string>(entry, "requires_feature");
        q.version = lenient<std::string>(entry, "version", "*");
        if (!valid_identifier(q.package) || !valid_identifier(q.requires_feature))
            fail("requirement references an invalid id");
        // Dependencies between features of one package go through requires_feature constraints,
        // where the target can be looked up at once.
        if (q.package == p.id)
            fail("requirement names its own package; use a requires_feature [[constraint]] instead");
        if (q.version.empty())
            fail("requirement version is empty");
        // The conditions are checked against the options of the requiring feature, which is why
        // options() must have run.
        read_conditions(entry, p.options, q.feature, q.conditions, "requirement");
        p.requirements.push_back(q);
    }
}

// Describes replacement bytes that come from an integer option instead of fixed hex. Besides its
// own keys it checks x.feature, x.target, x.offset and x.expected, which the caller has filled.
void Reader::patch_replace_from(const toml::value &table, ModPatch &x)
{
    if (p.format_version < 2)
        fail("replace_from requires format_version 2");
    refuse_unknown_keys(table, {"option", "encoding", "offset", "addend", "omit_when_default"},
                        "replace_from has unknown field: ");
    x.replace_from_option = required<std::string>(table, "option");
    const std::string encoding = required<std::string>(table, "encoding");
    x.replace_from_offset = lenient<int64_t>(table, "offset", 0);
    // Refused here so that the unsigned arithmetic in fits_guard starts from a true offset.
    if (x.replace_from_offset < 0)
        fail("replace_from offset must not be negative");
    x.replace_from_addend = lenient<int64_t>(table, "addend", 0);
    x.omit_when_default = lenient<bool>(table, "omit_when_default", false);
    if (!parse_value_encoding(encoding, x.replace_from_encoding))
        fail("replace_from encoding is unsupported");
    const bool mips = x.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
    // These two came with a later format than replace_from itself, so a format 2 manifest may use
    // the table but not them.
    if ((mips || x.omit_when_default) && p.format_version < 3)
        fail("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption *o = integer_option(p, x.feature, x.replace_from_option);
    if (!o)
        fail("replace_from must reference a same-feature integer option");
    // The value may cover part of the guard: 2 bytes at offset 2 of a 4-byte guard fit, at offset
    // 3 they do not.
    if (!fits_guard(x.replace_from_offset, value_encoding_width(x.replace_from_encoding), x.expected.size()))
        fail("replace_from value exceeds expected byte range");
    // Checked for the whole option range, so no setting a player can select fails to encode later.
    if (!range_fits(*o, x.replace_from_addend, x.replace_from_encoding))
        fail("replace_from option range/addend does not fit encoding");
    if (!mips)
        return;
    // Here the instruction pair is the complete patch: 8 guard bytes, value at offset 0, address
    // divisible by 4. 0x80010004 is aligned; 0x80010006 leaves 2 and is refused.
    if (x.target != ModPatchTarget::main_exe || x.expected.size() != 8 || x.replace_from_offset != 0 ||
        x.replace_from_addend != 0 || x.offset % 4 != 0)
        fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
             "without an addend");
    // The size check above guarantees the eight bytes this reads.
    if (!linked_lui_ori(x.expected.data()))
        fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
}

// Reads a patch that changes only parts of its guard. Each field is either literal hex or an
// encoded option value, lies inside the guard, and claims bytes no earlier field has claimed.
void Reader::patch_fields(const toml::value &fields, ModPatch &x)
{
    if (p.format_version < 4)
        fail("sparse patch fields require format_version 4");
    const toml::array &list = fields.as_array();
    if (list.empty())
        fail("sparse patch fields must not be empty");
    // Offsets here count from the start of the guard, not from the patch address.
    struct RelativeRange {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<RelativeRange> taken;
    const size_t guard = x.expected.size();
    for (const toml::value &entry : list) {
        refuse_unknown_keys(entry, {"offset", "replace", "option", "encoding", "addend"},
                            "sparse patch field has unknown field: ");
        ModPatchField f;
        f.offset = lenient<int64_t>(entry, "offset", 0);
        if (f.offset < 0)
            fail("sparse patch field offset must not be negative");
        const bool has_option = entry.contains("option");
        const bool has_replace = entry.contains("replace");
        const bool has_numeric = entry.contains("encoding") || entry.contains("addend");
        // Refuses an option together with replace, replace together with encoding or addend, and
        // an entry with none of them. An encoding or addend without an option gets through on
        // purpose of the order: the next branch refuses it with a more exact message.
        if ((has_option && has_replace) || (!has_option && has_replace && has_numeric) ||
            (!has_option && !has_replace && !has_numeric))
            fail("sparse patch field requires exactly one of literal replace or option encoding");
        std::vector<RelativeRange> ranges;
        uint64_t width = 0;
        if (has_option || has_numeric) {
            if (!has_option || !entry.contains("encoding"))
                fail("sparse dynamic field requires option and encoding");
            f.option = required<std::string>(entry, "option");
            const std::string encoding = required<std::string>(entry, "encoding");
            if (!parse_value_encoding(encoding, f.encoding))
                fail("sparse dynamic field encoding is unsupported");
            f.addend = lenient<int64_t>(entry, "addend", 0);
            const ModOption *o = integer_option(p, x.feature, f.option);
            if (!o)
                fail("sparse dynamic field must reference a same-feature integer option");
            // Same rule as for replace_from: the ends of the option's range plus the addend must
            // both be encodable.
            if (!range_fits(*o, f.addend, f.encoding))
                fail("sparse dynamic field option range/addend does not fit encoding");
            width = value_encoding_width(f.encoding);
            const uint64_t at = static_cast<uint64_t>(f.offset);
            // The order inside the test matters: fits_guard must hold before linked_lui_ori reads
            // eight bytes from this offset. The alignment is that of the final address, the patch
            // address plus the field offset.
            if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                // x.offset < 2^63 and f.offset < 2^63: the sum fits 64 bits.
                const bool ok = f.addend == 0 && x.target == ModPatchTarget::main_exe &&
                                (static_cast<uint64_t>(x.offset) + at) % 4 == 0 && fits_guard(f.offset, 8, guard) &&
                                linked_lui_ori(x.expected.data() + at);
                if (!ok)
                    fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
                // Only the two immediate halves are claimed. A pair at offset 0 takes bytes 0-1
                // and 4-5; bytes 2-3 and 6-7, with the opcodes and registers, stay unclaimed.
                ranges = {{at, 2}, {at + 4, 2}};
            } else {
                ranges = {{at, width}};
            }
        } else {
            if (!parse_hex_bytes(required<std::string>(entry, "replace"), f.replace) || f.replace.empty())
                fail("sparse patch literal field must be non-empty hex");
            width = f.replace.size();
            ranges = {{static_cast<uint64_t>(f.offset), width}};
        }
        // Literal and dynamic fields meet here, so both get the same bound. It also keeps the sums
        // in the overlap test below small.
        if (!fits_guard(f.offset, width, guard))
            fail("sparse patch field exceeds expected guard");
        for (const RelativeRange &r : ranges)
            for (const RelativeRange &t : taken)
                if (r.offset < t.offset + t.length && t.offset < r.offset + r.length)
                    fail("sparse patch fields overlap");
        // Added only after the comparison, so the two halves of one instruction pair are never
        // tested against each other.
        taken.insert(taken.end(), ranges.begin(), ranges.end());
        x.fields.push_back(f);
    }
}

// For each entry the target and guard bytes are read first, then exactly one kind of replacement,
// then the position limits, and last the conditions under which the patch applies.
void Reader::patches()
{
    if (!root.contains("patch"))
        return;
    // Counts the entries in file order and serves as the default for order.
    int64_t index = 0;
    for (const toml::value &entry : entries(root, "patch")) {
        ModPatch x;
        x.feature = entry_feature(entry);
        if (!find_feature(p, x.feature))
            fail("patch references unknown feature");
        const std::string target = required<std::string>(entry, "target");
        if (target == "main_exe") {
            x.target = ModPatchTarget::main_exe;
            // The position key depends on the target: the executable uses "address", the disc
            // targets use "offset".
            x.offset = required<int64_t>(entry, "address");
            if (x.offset < 0)
                fail("patch address is negative");
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            // "disc" is accepted as another name for disc_raw.
            x.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
            x.offset = required<int64_t>(entry, "offset");
            if (x.offset < 0)
                fail("patch offset is negative");
        } else {
            fail("patch target must be main_exe, disc_raw, or disc_user");
        }
        // Must come before the replacement is read, as all three forms are measured against the
        // length of the guard.
        if (!parse_hex_bytes(required<std::string>(entry, "expected"), x.expected) || x.expected.empty())
            fail("patch expected must be non-empty hex");
        // Adds three booleans; anything but 1 means none or several were given.
        const int sources = entry.contains("replace") + entry.contains("replace_from") + entry.contains("fields");
        if (sources != 1)
            fail("patch requires exactly one of replace, replace_from, or fields");
        if (entry.contains("replace")) {
            // A fixed replacement never changes the length: four expected bytes need four new
            // ones.
            if (!parse_hex_bytes(required<std::string>(entry, "replace"), x.replace) ||
                x.replace.size() != x.expected.size())
                fail("patch expected/replace must be equal-length non-empty hex");
        } else if (entry.contains("replace_from")) {
            patch_replace_from(entry.at("replace_from"), x);
        } else {
            patch_fields(entry.at("fields"), x);
        }

        const uint64_t length = x.expected.size();
        const uint64_t at = static_cast<uint64_t>(x.offset);
        if (x.target == ModPatchTarget::main_exe) {
            // The first test keeps the subtraction from wrapping. At 0xFFFFFFFC four bytes remain,
            // so a length of 4 passes and 5 fails.
            if (at >= (1ull << 32) || (1ull << 32) - at < length)
                fail("main_exe patch exceeds 32-bit guest address space");
        } else {
            // A raw sector has 2352 bytes, its user data 2048, and the offset counts in the units
            // of the chosen target.
            const uint64_t sector = x.target == ModPatchTarget::disc_raw ? 2352 : 2048;
            // Ending exactly on the boundary is allowed: raw offset 2350 with 2 bytes gives 2352
            // and passes, with 3 bytes it gives 2353 and fails.
            if (at % sector + length > sector)
                fail("disc patch may not cross a sector boundary");
            // The sector number must fit in 32 bits.
            if (at / sector >= (1ull << 32))
                fail("disc patch LBA exceeds runtime index range");
        }
        x.order = lenient<int64_t>(entry, "order", index);
        read_conditions(entry, p.options, x.feature, x.conditions, "patch");
        // Copies one condition into the separate option and value fields, so it must follow
        // read_conditions. The full set stays in x.conditions.
        x.when_option = smallest_key_value(x.conditions, x.when_value);

        if (entry.contains("when_integer")) {
            if (p.format_version < 4)
                fail("when_integer requires format_version 4");
            const toml::value &w = entry.at("when_integer");
            refuse_unknown_keys(w, {"op", "value", "option"}, "when_integer has unknown field: ");
            x.has_when_integer = true;
            x.when_integer_option = required<std::string>(w, "option");
            // The position in this list becomes the enum value below, so its order must match
            // ModIntegerPredicateOp.
            static const char *const kOps[] = {"eq", "ne", "lt", "le", "gt", "ge"};
            const std::string op = required<std::string>(w, "op");
            const auto it = std::find_if(std::begin(kOps), std::end(kOps), [&](const char *o) { return op == o; });
            if (it == std::end(kOps))
                fail("when_integer op must be eq, ne, lt, le, gt, or ge");
            x.when_integer_op = static_cast<ModIntegerPredicateOp>(it - std::begin(kOps));
            x.when_integer_value = required<int64_t>(w, "value");
            const ModOption *o = integer_option(p, x.feature, x.when_integer_option);
            if (!o)
                fail("when_integer must reference a same-feature integer option");
            // A comparison value outside the range is refused for all six operators, the ordering
            // ones included.
            if (x.when_integer_value < o->min || x.when_integer_value > o->max)
                fail("when_integer value is outside option bounds");
            const bool equality =
                x.when_integer_op == ModIntegerPredicateOp::eq || x.when_integer_op == ModIntegerPredicateOp::ne;
            // eq and ne need a value the option can actually take: with min 0 and step 5, 7 leaves
            // 2 and is refused, whereas "lt 7" is fine. The subtraction is unsigned for the same
            // reason as in options().
            if (equality && (o->step < 1 || (static_cast<uint64_t>(x.when_integer_value) - static_cast<uint64_t>(o->min)) %
                                                    static_cast<uint64_t>(o->step) != 0))
                fail("when_integer equality value is not selectable");
        }
        p.patches.push_back(x);
        ++index;
    }
}

// An overlay covers a disc range with bytes from a packaged file or from a slice of a declared
// resource. Packaged bytes are read and hashed right here; for a resource only the declared
// numbers and hashes are checked.
void Reader::overlays()
{
    if (!root.contains("overlay"))
        return;
    if (legacy)
        fail("disc overlays require explicit [[feature]] ownership");
    int64_t index = 0;
    for (const toml::value &entry : entries(root, "overlay")) {
        ModOverlay o;
        o.feature = required<std::string>(entry, "feature");
        if (!find_feature(p, o.feature))
            fail("overlay references unknown feature");
        const std::string target = required<std::string>(entry, "target");
        if (target == "disc_raw")
            o.target = ModPatchTarget::disc_raw;
        else if (target == "disc_user")
            o.target = ModPatchTarget::disc_user;
        else
            fail("overlay target must be disc_raw or disc_user");
        o.offset = required<int64_t>(entry, "offset");
        if (o.offset < 0)
            fail("overlay offset is negative");
        // Equal answers mean both keys or neither, and either case is refused.
        if (entry.contains("file") == entry.contains("resource"))
            fail("overlay requires exactly one file or resource");
        if (entry.contains("file")) {
            const std::string name = required<std::string>(entry, "file");
            if (!safe_archive_name(name))
                fail("overlay file path is unsafe");
            // Joined to the folder of the manifest. During an install that is the staging folder,
            // so install_archive rewrites this path after its rename.
            o.file = p.directory / name;
        } else {
            if (p.format_version < 10)
                fail("resource overlays require format_version 10");
            o.resource = required<std::string>(entry, "resource");
            const ModResource *r = find_resource(p, o.feature, o.resource);
            // Demands a resource with a declared size and hash, because the slice below is
            // measured against that size. Input-only sources are not accepted.
            if (!r || r->input_only || r->format != "file" || r->size == 0 || !lowercase_sha256_text(r->sha256))
                fail("overlay requires a verified same-feature file resource");
            o.resource_offset = lenient<int64_t>(entry, "resource_offset", 0);
            o.size = required<int64_t>(entry, "size");
            // The offset is compared with the size before the subtraction. For a resource of 100
            // bytes and offset 90, a size of 10 just fits and 11 is refused.
            if (o.resource_offset < 0 || o.size < 1 || o.resource_offset > r->size || r->size - o.resource_offset < o.size)
                fail("overlay resource slice is out of bounds");
        }
        o.sha256 = required<std::string>(entry, "sha256");
        o.expected_sha256 = strict<std::string>(entry, "expected_sha256", "");
        if (!lowercase_sha256_text(o.sha256) || (!o.expected_sha256.empty() && !lowercase_sha256_text(o.expected_sha256)))
            fail("overlay hashes must be lowercase SHA-256");
        // resource is set only in the second branch above, so it tells the two kinds apart. Only
        // the resource kind must also give expected_sha256; for a file it stays optional.
        if (!o.resource.empty()) {
            if (o.expected_sha256.empty())
                fail("resource overlay requires expected_sha256");
        } else {
            std::vector<uint8_t> payload;
            std::string why;
            // The payload lives only for this check; the overlay keeps the path, hash and size,
            // not the bytes.
            if (!read_file(o.file, payload, &why))
                fail(why);
            if (payload.empty())
                fail("overlay payload is empty");
            if (fingerprint_bytes(payload.data(), payload.size()) != o.sha256)
                fail("overlay payload checksum failed");
            // The length of a packaged file is taken from the file itself; a size key in such an
            // entry is not read.
            o.size = static_cast<int64_t>(payload.size());
        }
        // offset and size are both below 2^63, so their sum never passes 2^64 - 1; kept as the format's rule.
        if (static_cast<uint64_t>(o.offset) > UINT64_MAX - static_cast<uint64_t>(o.size))
            fail("overlay range overflows");
        // Overlays have their own counter, so the default order numbers of overlays and patches
        // both start at 0.
        o.order = lenient<int64_t>(entry, "order", index);
        read_conditions(entry, p.options, o.feature, o.conditions, "overlay");
        if (entry.contains("when_feature")) {
            if (p.format_version < 4)
                fail("overlay when_feature requires format_version 4");
            // The named feature may belong to another package, so only the form of the two ids is
            // checked, not their existence.
            const toml::value &w = entry.at("when_feature");
            refuse_unknown_keys(w, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
            o.has_when_feature = true;
            o.when_feature_package = required<std::string>(w, "package");
            o.when_feature_feature = required<std::string>(w, "feature");
            o.when_feature_enabled = required<bool>(w, "enabled");
            if (!valid_identifier(o.when_feature_package) || !valid_identifier(o.when_feature_feature))
                fail("overlay when_feature references an invalid id");
        }
        p.overlays.push_back(o);
        ++index;
    }
    // Overlays write at fixed disc positions, so each target has to pin the exact disc. One target
    // without a valid hash refuses the whole package.
    for (const ModTarget &t : p.targets)
        if (!lowercase_sha256_text(t.disc_sha256))
            fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

// A plugin entry carries only an id, an order, a netplay role and conditions; whether anything
// answers to the id is not checked here.
void Reader::plugins()
{
    if (!root.contains("plugin"))
        return;
    if (legacy)
        fail("plugins require explicit [[feature]] ownership");
    if (p.format_version < 5)
        fail("plugins require format_version 5");
    int64_t index = 0;
    for (const toml::value &entry : entries(root, "plugin")) {
        ModPlugin g;
        g.feature = required<std::string>(entry, "feature");
        if (!find_feature(p, g.feature))
            fail("plugin references unknown feature");
        g.id = required<std::string>(entry, "id");
        if (!valid_identifier(g.id))
            fail("invalid plugin id");
        g.order = lenient<int64_t>(entry, "order", index);
        // At most one of the three flags is set. A missing key, an empty string or a value that is
        // not a string sets none of them.
        const std::string netplay = lenient<std::string>(entry, "netplay", "");
        if (netplay == "local_view")
            g.netplay_local_view = true;
        else if (netplay == "input")
            g.netplay_input = true;
        else if (netplay == "host_output")
            g.netplay_host_output = true;
        else if (!netplay.empty())
            fail("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
        read_conditions(entry, p.options, g.feature, g.conditions, "plugin");
        p.plugins.push_back(g);
        ++index;
    }
}

// The reverse of the overlay and plugin rule: this section is open only to packages without
// [[feature]] entries.
void Reader::derived_discs()
{
    if (!root.contains("derived_disc"))
        return;
    if (!legacy)
        fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    for (const toml::value &entry : entries(root, "derived_disc")) {
        ModDerivedDisc d;
        d.kind = lenient<std::string>(entry, "kind", "vcdiff");
        const std::string patch = required<std::string>(entry, "patch");
        // The patch hash is checked for its form and stored; it is not compared with the file
        // during this read.
        d.patch_sha256 = required<std::string>(entry, "patch_sha256");
        d.output_size = required<int64_t>(entry, "output_size");
        d.output_sha256 = required<std::string>(entry, "output_sha256");
        if (d.kind != "vcdiff")
            fail("derived_disc kind must be vcdiff");
        if (!safe_archive_name(patch))
            fail("derived_disc patch path is unsafe");
        if (!lowercase_sha256_text(d.patch_sha256) || !lowercase_sha256_text(d.output_sha256))
            fail("derived_disc hashes must be lowercase SHA-256");
        if (d.output_size < 1)
            fail("derived_disc output_size must be positive");
        // The feature name is fixed because a legacy package has just that one feature.
        read_conditions(entry, p.options, "legacy", d.conditions, "derived_disc");
        d.when_option = smallest_key_value(d.conditions, d.when_value);
        d.patch = p.directory / patch;
        std::error_code ec;
        // With an error code the test does not throw: a folder, a missing file and an unreadable
        // path all give false and the same message.
        if (!fs::is_regular_file(d.patch, ec))
            fail("derived_disc patch asset is missing: " + patch);
        p.derived_discs.push_back(d);
    }
}

} // namespace

// The first stage reads and parses the text, the second lets a Reader fill out. After a false
// return out must not be used: it is untouched if the first stage failed, but partly filled if the
// second did.
bool ModPackageManager::read_manifest(const fs::path &path, ModPackage &out, std::string *error)
{
    const std::string shown = path.string();
    const auto report = [&](const std::string &why) {
        // A message that already begins with the path is passed on as it is, so the path does not
        // appear twice.
        if (error)
            *error = why.rfind(shown + ": ", 0) == 0 ? why : shown + ": " + why;
        return false;
    };
    // Declared outside the try block because the Reader in the second one keeps a reference to it.
    toml::value root;
    try {
        std::string text;
        std::string why;
        if (!cfg_read_file(path, kManifestBytes, text, why))
            return report(why);
        // A syntax error arrives as an exception, while an unreadable file is reported through why
        // above; both end in report.
        root = cfg_parse_toml_text(text, shown, kManifestNesting);
    } catch (const std::exception &e) {
        return report(e.what());
    }
    // Clears whatever the caller's package held, as the section readers append to its lists.
    out = ModPackage();
    try {
        if (!root.is_table())
            fail("manifest is not a TOML table");
        Reader r{root, out};
        int64_t format_version = 0;
        r.identity(format_version);
        // Must be set before overlays() and derived_discs(), which join their file names to it.
        out.directory = path.parent_path();
        r.package_keys(format_version);
        // Everything from here on depends on the order: options need features, constraints and
        // patches need options, overlays need resources and targets, and derived_discs needs the
        // legacy flag set by features().
        r.features();
        r.options();
        r.resources();
        r.constraints();
        r.requirements();
        r.patches();
        r.overlays();
        r.plugins();
        r.derived_discs();
    } catch (const std::exception &e) {
        // Catches the reader's own refusals and the TOML library's type errors alike, so both
        // reach the caller as a path and a reason.
        return report(e.what());
    }
    return true;
}

} // namespace VelmorathV4
