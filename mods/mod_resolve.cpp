// mod_resolve: the stored selections turned into the mod plan of one launch. Packages are admitted
// (installed, enabled, aimed at this game), checked (dependencies, conflicts, constraints, stored
// values), ordered by a dependency walk, and each contributes guarded writes, a derived disc,
// overlays, plugins and resources; the plan is then checked across packages and fingerprinted.
// Every problem becomes an error text of the plan; nothing is thrown to the caller.
#include "mods/mod_package_manager.h"

#include <algorithm>
#include <set>

#include "mods/mod_package_internal.h"
#include "mods/mod_plugins.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

// Namespace-scope object, so selection_of can hand out a reference to it that outlives the call.
const ModSelection kEmpty{};

// The result refers into the given map or to kEmpty, so the caller must not erase the entry while
// using it. An id without a stored selection looks like a default one here; code that must tell
// the two apart asks selections.count(id).
const ModSelection &selection_of(const ModSelections &selections, const std::string &id)
{
    const auto found = selections.find(id);
    return found == selections.end() ? kEmpty : found->second;
}

// A feature name the package does not declare counts as off.
bool feature_on(const ModPackage &p, const ModSelection &s, const std::string &feature)
{
    const ModFeature *f = find_feature(p, feature);
    return f && stated_feature_state(*f, s);
}

// Entries sorted by their order field, manifest order among equals.
template <class T> std::vector<const T *> by_order(std::vector<const T *> chosen)
{
    // The sort must be stable: two entries with the same order value keep their manifest order, so
    // the plan and its fingerprint come out the same on each run.
    std::stable_sort(chosen.begin(), chosen.end(), [](const T *a, const T *b) { return a->order < b->order; });
    return chosen;
}

// value + addend as the encoding's bytes (least significant first), or false when it does not fit.
bool encode_value(const std::string &text, int64_t addend, ModValueEncoding encoding, uint64_t &value)
{
    // With an encoding maximum of 255, "250" plus 5 gives 255 and is accepted, while plus 6 is
    // refused. Text that is no canonical integer, a sum that overflows int64 and a negative sum
    // are refused too, and value is then left untouched.
    int64_t v = 0;
    int64_t sum = 0;
    if (!parse_canonical_int64(text, v) || __builtin_add_overflow(v, addend, &sum) || sum < 0 ||
        static_cast<uint64_t>(sum) > value_encoding_max(encoding))
        return false;
    value = static_cast<uint64_t>(sum);
    return true;
}

// Overwrites bytes in place without growing the vector, so at + width must lie within it, and
// width may be at most 8 because of the shift. 0x1234 with width 2 is stored as 34 12.
void put_le(std::vector<uint8_t> &bytes, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The immediate halves of a LUI (upper 16 bits) and the ORI after it (lower 16 bits).
void put_lui_ori(std::vector<uint8_t> &bytes, size_t at, uint64_t value)
{
    // For 0x12345678 this puts 34 12 at byte 0 and 78 56 at byte 4, counted from at; the opcode
    // and register halves at 2-3 and 6-7 stay as they are. ORI zero-extends its immediate, so the
    // upper half needs no carry correction.
    put_le(bytes, at, value >> 16 & 0xFFFF, 2);
    put_le(bytes, at + 4, value & 0xFFFF, 2);
}

bool integer_test(int64_t value, ModIntegerPredicateOp op, int64_t bound)
{
    switch (op) {
    case ModIntegerPredicateOp::eq: return value == bound;
    case ModIntegerPredicateOp::ne: return value != bound;
    case ModIntegerPredicateOp::lt: return value < bound;
    case ModIntegerPredicateOp::le: return value <= bound;
    case ModIntegerPredicateOp::gt: return value > bound;
    case ModIntegerPredicateOp::ge: return value >= bound;
    }
    // Reached only with a value outside the listed operators; the test then fails and the patch
    // that asked is left out.
    return false;
}

std::string hex(uint64_t v)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The body runs once before the test so that zero gives "0" and not an empty string. Digits
    // are put in front because the lowest comes out first: 0x1f0 becomes "1f0".
    do {
        out.insert(out.begin(), kHex[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

// Two digits for each byte, leading zeros kept, so the text can be split into bytes in only one
// way: 0A FF becomes "0aff".
std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Working state of one resolve. The references must outlive the object, and plan is filled in
// place. The calls build on each other: selections are set first, then admit, check_package and
// order, then the contributions package by package, and check_plan before plan_text. Both places
// that create a Resolver list the fields by position, so a new or moved field must be matched
// there.
struct Resolver {
    const ModCatalog &catalog;
    const std::string &game_id;
    const std::string &exe_sha256;
    const std::string &disc_sha256;
    // When set, packages with a non-empty prepare leave out their resources and the overlays that
    // read from a resource.
    bool skip_prepared;
    ModResolution &plan;
    // An own copy; resolve fills it after construction, and it must be in place before admit runs.
    ModSelections selections;
    // Id to the one version chosen for this launch, filled by admit. The pointers refer into the
    // catalog. The map's id order makes the checks and the dependency walk repeatable.
    std::map<std::string, const ModPackage *> enabled;
    // Donor media of the package whose turn it is: (feature, resource) -> bytes.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::vector<uint8_t>>> media;

    // Work goes on after an error so that several problems can be reported at once; resolve
    // empties the plan at its next test of the list.
    void error(const std::string &text) { plan.errors.push_back(text); }

    void admit();
    void check_package(const ModPackage &p);
    void order();
    void patches(const ModPackage &p, const ModSelection &s);
    void derived_discs(const ModPackage &p, const ModSelection &s);
    void overlays(const ModPackage &p, const ModSelection &s);
    void plugins(const ModPackage &p, const ModSelection &s);
    void resources(const ModPackage &p, const ModSelection &s);
    bool donor(const ModPackage &p, const ModSelection &s, const ModResource &r,
               std::shared_ptr<const std::vector<uint8_t>> &out, std::string &why);
    void check_plan();
    std::string plan_text() const;
};

void Resolver::admit()
{
    for (const auto &[id, versions] : catalog) {
        (void)versions;
        const ModPackage *p = find_selected(catalog, id, selection_of(selections, id));
        // A package for which no version can be selected is an error only if a selection was
        // stored for it; otherwise it is passed over.
        if (!p) {
            if (selections.count(id))
                error("selected package/version is not installed: " + id);
            continue;
        }
        const ModSelection &s = selection_of(selections, id);
        // A package with all its features off is not admitted and gives no error here. If another
        // package depends on it, check_package reports that.
        if (std::none_of(p->features.begin(), p->features.end(),
                         [&](const ModFeature &f) { return stated_feature_state(f, s); }))
            continue;
        // One target has to match in game, executable and disc together; matches spread over two
        // targets do not count. The game id "*" and an empty hash each accept anything.
        const bool aimed = std::any_of(p->targets.begin(), p->targets.end(), [&](const ModTarget &t) {
            return (t.game_id == game_id || t.game_id == "*") && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
                   (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256);
        });
        if (aimed)
            enabled[id] = p;
        else
            error("package does not target this game/image: " + id);
    }
}

// Needs admit to have finished for the whole catalog, because dependencies and conflicts are
// looked up among the admitted packages.
void Resolver::check_package(const ModPackage &p)
{
    const ModSelection &s = selection_of(selections, p.id);
    for (const ModRequirement &d : p.dependencies) {
        const auto found = enabled.find(d.id);
        if (found == enabled.end())
            error(p.id + " requires enabled package " + d.id);
        else if (!version_satisfies(found->second->version, d.version))
            error(p.id + " requires " + d.id + " " + d.version);
    }
    // A conflict counts as soon as one side declares it. If both sides do, each reports it when
    // its own turn comes.
    for (const std::string &c : p.conflicts)
        if (enabled.count(c))
            error(p.id + " conflicts with " + c);
    std::string failing;
    std::string why;
    if (!package_constraints_satisfied(p, s, failing, why))
        error(p.id + "/" + failing + ": " + why);
    // Only stored values need this check; a package without a selection has none to look at.
    if (selections.count(p.id)) {
        for (const ModOption &o : p.options) {
            const ModFeature *f = find_feature(p, o.feature);
            if (!f)
                continue;
            const std::string *stored = nullptr;
            // A legacy feature keeps its values directly in the selection, under the selection's
            // own enabled flag, while other features keep theirs in a per-feature entry. In both
            // cases the values of a feature that is off are not checked, so a stale value there
            // does not stop a launch.
            if (f->legacy) {
                if (const auto v = s.values.find(o.id); s.enabled && v != s.values.end())
                    stored = &v->second;
            } else if (const auto chosen = s.features.find(f->id);
                       stated_feature_state(*f, s) && chosen != s.features.end()) {
                if (const auto v = chosen->second.values.find(o.id); v != chosen->second.values.end())
                    stored = &v->second;
            }
            if (stored && !valid_option_value(o, *stored))
                error(p.id + "/" + f->id + ": invalid value for " + o.id);
        }
    }
    // Searching backwards from position 0 tests only for a prefix. "builtin:" has eight
    // characters, so substr(8) is the resolver's name. An unknown name is reported here, before
    // resolve gets to calling it.
    if (p.resolver.rfind("builtin:", 0) == 0 && !mod_builtin_resolver(p.resolver.substr(8)))
        error(p.id + ": built-in resolver is unavailable: " + p.resolver.substr(8));
}

// Depth-first walk that adds a package to the plan only after its dependencies: if A needs B, the
// plan holds B, then A. Unrelated packages follow in id order.
void Resolver::order()
{
    std::map<std::string, int> state; // 0 unvisited, 1 visiting, 2 done
    std::function<void(const std::string &)> visit = [&](const std::string &id) {
        // The reference stays valid while the recursion inserts further ids, because std::map does
        // not move its elements.
        int &st = state[id];
        if (st == 2)
            return;
        // Meeting an id still being visited means the walk came back to it: with A needing B and B
        // needing A, the second visit of A ends here. Returning stops the recursion, and the error
        // makes resolve drop the plan.
        if (st == 1) {
            error("dependency cycle includes " + id);
            return;
        }
        st = 1;
        const ModPackage *p = enabled.at(id);
        // The set removes repeated requirements and sorts them, so their order in the manifest
        // does not matter. Packages that are not enabled must be left out, since enabled.at would
        // throw for them; check_package has already reported them.
        std::set<std::string> deps;
        for (const ModRequirement &d : p->dependencies)
            if (enabled.count(d.id))
                deps.insert(d.id);
        for (const std::string &d : deps)
            visit(d);
        state[id] = 2;
        plan.packages.push_back(p);
    };
    for (const auto &[id, p] : enabled)
        visit(id);
}

void Resolver::patches(const ModPackage &p, const ModSelection &s)
{
    std::vector<const ModPatch *> chosen;
    for (const ModPatch &x : p.patches) {
        if (!feature_on(p, s, x.feature) || !conditions_match(p, s, x.feature, x.conditions))
            continue;
        // An option value that is no canonical integer counts as a failed test: the patch is
        // skipped without an error.
        if (x.has_when_integer) {
            int64_t v = 0;
            if (!parse_canonical_int64(effective_option_value(p, s, x.feature, x.when_integer_option), v) ||
                !integer_test(v, x.when_integer_op, x.when_integer_value))
                continue;
        }
        chosen.push_back(&x);
    }
    for (const ModPatch *x : by_order(chosen)) {
        ModResolution::Write w;
        w.target = x->target;
        w.offset = static_cast<uint64_t>(x->offset);
        w.expected = x->expected;
        w.package = p.id;
        w.feature = x->feature;
        // A patch takes one of three forms, tried in this order: sparse fields, a value computed
        // from one option, or a complete replacement. Fields win if several are filled in.
        if (!x->fields.empty()) {
            bool encoded = true;
            for (const ModPatchField &f : x->fields) {
                std::vector<std::pair<size_t, std::vector<uint8_t>>> runs;
                const size_t at = static_cast<size_t>(f.offset);
                if (!f.replace.empty()) {
                    runs.emplace_back(at, f.replace);
                } else {
                    uint64_t value = 0;
                    // One field that cannot be encoded drops the whole patch, so no half-applied
                    // set of fields reaches the plan.
                    if (!encode_value(effective_option_value(p, s, x->feature, f.option), f.addend, f.encoding, value)) {
                        error(p.id + "/" + x->feature + ": could not encode sparse field option " + f.option);
                        encoded = false;
                        break;
                    }
                    // Eight bytes cover the widest plain value put_le can write as well as the
                    // LUI/ORI pair, which uses bytes 0-1 and 4-5.
                    std::vector<uint8_t> scratch(8);
                    if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                        put_lui_ori(scratch, 0, value);
                        // Two separate runs, so the write owns only the immediates and not the
                        // opcode bytes around them, which another package may then change.
                        runs.emplace_back(at, std::vector<uint8_t>(scratch.begin(), scratch.begin() + 2));
                        runs.emplace_back(at + 4, std::vector<uint8_t>(scratch.begin() + 4, scratch.begin() + 6));
                    } else {
                        const size_t width = value_encoding_width(f.encoding);
                        put_le(scratch, 0, value, width);
                        runs.emplace_back(at, std::vector<uint8_t>(scratch.begin(), scratch.begin() + width));
                    }
                }
                // A run equal to the guard bytes is dropped, so this write does not own bytes it
                // leaves alone and cannot collide over them. The comparison reads expected without
                // a bounds test, so each run must lie inside it.
                for (auto &[offset, bytes] : runs)
                    if (!std::equal(bytes.begin(), bytes.end(), x->expected.begin() + static_cast<std::ptrdiff_t>(offset)))
                        w.fields.push_back({offset, std::move(bytes)});
            }
            // If all runs were dropped, no write is made and its guard does not take part in the
            // plan either.
            if (!encoded || w.fields.empty())
                continue;
            // write_shape_ok demands ascending fields that do not overlap, while the manifest may
            // list them in another order.
            std::stable_sort(w.fields.begin(), w.fields.end(),
                             [](const auto &a, const auto &b) { return a.offset < b.offset; });
        } else if (!x->replace_from_option.empty()) {
            const std::string value_text = effective_option_value(p, s, x->feature, x->replace_from_option);
            const ModOption *o = find_option(p, x->feature, x->replace_from_option);
            // At the default value the patch is left out entirely, including its guard.
            if (x->omit_when_default && o && value_text == o->default_value)
                continue;
            uint64_t value = 0;
            if (!encode_value(value_text, x->replace_from_addend, x->replace_from_encoding, value)) {
                error(p.id + "/" + x->feature + ": could not encode replace_from option " + x->replace_from_option);
                continue;
            }
            // Starting from the guard keeps the bytes around the value: guard 01 02 03 04 with a
            // two-byte 0x1234 at offset 1 gives 01 34 12 04.
            w.bytes = x->expected;
            // The pair is placed from byte 0 and replace_from_offset is not used for it, so the
            // guard has to start at the LUI and reach at least to byte 5.
            if (x->replace_from_encoding == ModValueEncoding::mips_lui_ori_u32)
                put_lui_ori(w.bytes, 0, value);
            else
                put_le(w.bytes, static_cast<size_t>(x->replace_from_offset), value,
                       value_encoding_width(x->replace_from_encoding));
            // With omit_when_default a write that changes nothing still guards its range.
            if (w.bytes == w.expected && !x->omit_when_default)
                continue;
        } else {
            w.bytes = x->replace;
        }
        plan.writes.push_back(std::move(w));
    }
}

void Resolver::derived_discs(const ModPackage &p, const ModSelection &s)
{
    // Derived discs belong to packages whose first feature is the legacy one, and they follow the
    // selection's enabled flag. That is also why the conditions are evaluated under the feature
    // name "legacy".
    if (p.features.empty() || !p.features[0].legacy || !s.enabled)
        return;
    for (const ModDerivedDisc &d : p.derived_discs)
        if (conditions_match(p, s, "legacy", d.conditions))
            plan.derived_discs.push_back({d.kind, d.patch, d.patch_sha256, static_cast<uint64_t>(d.output_size),
                                          d.output_sha256, p.id});
}

bool Resolver::donor(const ModPackage &p, const ModSelection &s, const ModResource &r,
                     std::shared_ptr<const std::vector<uint8_t>> &out, std::string &why)
{
    // The key does not contain the package id, so resolve has to clear media before each package;
    // otherwise two packages with equal feature and resource names would share bytes.
    const auto key = std::make_pair(r.feature, r.id);
    if (const auto hit = media.find(key); hit != media.end()) {
        out = hit->second;
        return true;
    }
    if (!load_mod_media(effective_resource_path(p, s, r.feature, r.id), r.format, static_cast<uint64_t>(r.size),
                        r.sha256, out, &why))
        return false; // nothing cached: the next use tries again
    media[key] = out;
    return true;
}

// Collects the overlays that apply, then loads each payload from a resource slice or an installed
// file, verifies it and moves it into the plan. A payload that fails adds an error and the loop
// goes on with the next.
void Resolver::overlays(const ModPackage &p, const ModSelection &s)
{
    std::vector<const ModOverlay *> chosen;
    for (const ModOverlay &o : p.overlays) {
        // Overlays that read an installed file stay in, even when the package's prepared content
        // is skipped.
        if (skip_prepared && !p.prepare.empty() && !o.resource.empty())
            continue;
        if (!feature_on(p, s, o.feature) || !conditions_match(p, s, o.feature, o.conditions))
            continue;
        if (o.has_when_feature) {
            // A package that was not admitted counts as having the feature off, so an overlay that
            // wants the feature disabled also applies when the other package is absent.
            bool state = false;
            if (const auto other = enabled.find(o.when_feature_package); other != enabled.end())
                state = feature_on(*other->second, selection_of(selections, other->first), o.when_feature_feature);
            if (state != o.when_feature_enabled)
                continue;
        }
        chosen.push_back(&o);
    }
    for (const ModOverlay *o : by_order(chosen)) {
        std::vector<uint8_t> payload;
        std::string why;
        bool ok = false;
        if (!o->resource.empty()) {
            const ModResource *r = find_resource(p, o->feature, o->resource);
            std::shared_ptr<const std::vector<uint8_t>> donor_bytes;
            // An unknown resource or one without a chosen path does not reach donor. why then
            // stays empty and the general message below is used; a load failure keeps its own
            // text.
            const bool loaded = r && !effective_resource_path(p, s, r->feature, r->id).empty() &&
                                donor(p, s, *r, donor_bytes, why);
            const uint64_t from = static_cast<uint64_t>(o->resource_offset);
            const uint64_t size = static_cast<uint64_t>(o->size);
            // Testing from first and then subtracting avoids an overflow in from + size. With 100
            // donor bytes, from 96 and size 8, only 4 bytes remain and the overlay is refused.
            if (loaded && from <= donor_bytes->size() && donor_bytes->size() - from >= size) {
                payload.assign(donor_bytes->begin() + static_cast<std::ptrdiff_t>(from),
                               donor_bytes->begin() + static_cast<std::ptrdiff_t>(from + size));
                ok = true;
            } else if (why.empty()) {
                why = "overlay resource is unavailable or out of bounds";
            }
        } else {
            ok = read_file(o->file, payload, &why);
        }
        if (!ok) {
            error(p.id + "/" + o->feature + ": " + why);
            continue;
        }
        // Checked on each resolve for both sources. For a resource the hash covers the slice cut
        // out above, not the whole donor file.
        if (payload.size() != static_cast<uint64_t>(o->size) ||
            fingerprint_bytes(payload.data(), payload.size()) != o->sha256) {
            error(p.id + "/" + o->feature + ": overlay payload changed after installation");
            continue;
        }
        plan.overlays.push_back({o->target, static_cast<uint64_t>(o->offset), std::move(payload), o->sha256,
                                 o->expected_sha256, p.id, o->feature});
    }
}

void Resolver::plugins(const ModPackage &p, const ModSelection &s)
{
    std::vector<const ModPlugin *> chosen;
    for (const ModPlugin &g : p.plugins)
        if (feature_on(p, s, g.feature) && conditions_match(p, s, g.feature, g.conditions))
            chosen.push_back(&g);
    for (const ModPlugin *g : by_order(chosen)) {
        // The id must be registered with the running program; a manifest can name a plugin but
        // does not supply one here.
        if (!mod_plugin_registered(g->id)) {
            error(p.id + "/" + g->feature + ": trusted plugin is unavailable: " + g->id);
            continue;
        }
        plan.plugins.push_back({g->id, p.id, g->feature, g->netplay_local_view, g->netplay_input, g->netplay_host_output});
    }
}

void Resolver::resources(const ModPackage &p, const ModSelection &s)
{
    if (skip_prepared && !p.prepare.empty())
        return;
    for (const ModResource &r : p.resources) {
        // Input-only resources stay out of the plan, though overlays can still read them through
        // donor.
        if (r.input_only || !feature_on(p, s, r.feature))
            continue;
        const fs::path path = effective_resource_path(p, s, r.feature, r.id);
        // No chosen path is an error only for a required resource; an optional one is left out.
        if (path.empty()) {
            if (r.required)
                error(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
            continue;
        }
        ModResolution::Resource out{p.id, r.feature, r.id, path, r.format, r.sha256, nullptr};
        // Only a resource with a stated hash is loaded and verified here, reusing bytes an overlay
        // of the same package has already loaded. Without a hash the plan carries just the path,
        // and media stays null.
        if (!r.sha256.empty()) {
            std::string why;
            if (!donor(p, s, r, out.media, why)) {
                error(p.id + "/" + r.feature + ": " + r.id + ": " + why);
                continue;
            }
        }
        plan.resources.push_back(std::move(out));
    }
}

// The owned bytes of a write: absolute offset -> new byte.
std::map<uint64_t, uint8_t> owned_bytes(const ModResolution::Write &w)
{
    std::map<uint64_t, uint8_t> out;
    // A write without fields owns its full range, even bytes equal to the guard; a sparse one owns
    // only its fields. At offset 0x100, a two-byte field at 4 owns 0x104 and 0x105.
    if (w.fields.empty()) {
        for (size_t i = 0; i < w.bytes.size(); ++i)
            out[w.offset + i] = w.bytes[i];
    } else {
        for (const ModResolution::Write::Field &f : w.fields)
            for (size_t i = 0; i < f.bytes.size(); ++i)
                out[w.offset + f.offset + i] = f.bytes[i];
    }
    return out;
}

// Built-in resolvers append to plan.writes directly, so the shape is tested here for all writes
// alike. check_plan relies on it when it adds offsets and indexes the guard: the range is
// non-empty and does not wrap, and new bytes are given either as a full replacement or as fields.
bool write_shape_ok(const ModResolution::Write &w)
{
    if (w.expected.empty() || w.offset > UINT64_MAX - w.expected.size())
        return false;
    if (w.fields.empty())
        return w.bytes.size() == w.expected.size();
    if (!w.bytes.empty())
        return false;
    uint64_t next = 0;
    for (const auto &f : w.fields) {
        // next is the end of the previous field, which forces ascending order without overlap:
        // after a two-byte field at 0, one at 1 is refused. The bounds test subtracts so that a
        // huge offset cannot wrap.
        if (f.bytes.empty() || f.offset < next || f.offset > w.expected.size() || w.expected.size() - f.offset < f.bytes.size())
            return false;
        next = f.offset + f.bytes.size();
    }
    return true;
}

// Compares content only. Package and feature may differ, and the target is left to the caller,
// which has already compared it.
bool same_write(const ModResolution::Write &a, const ModResolution::Write &b)
{
    if (a.offset != b.offset || a.expected != b.expected || a.bytes != b.bytes || a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes)
            return false;
    return true;
}

// Compares each entry with those kept before it, so the earlier package in plan order stays and
// the later one is named first in the message. It runs once, after all packages have contributed.
void Resolver::check_plan()
{
    if (plan.derived_discs.size() > 1) {
        std::string list;
        for (const auto &d : plan.derived_discs)
            list += (list.empty() ? "" : ", ") + d.package;
        error("more than one derived-disc provider is active: " + list);
    }
    // Records a collision twice: as a diagnostic with both parties in separate fields, and as the
    // error text that makes the plan fail.
    const auto refuse = [&](const std::string &resource, const std::string &package, const std::string &feature,
                            const std::string &other_package, const std::string &other_feature, const std::string &message) {
        plan.diagnostics.push_back({message, resource, package, feature, other_package, other_feature});
        error(message);
    };

    std::vector<ModResolution::Plugin> plugins_kept;
    for (const ModResolution::Plugin &e : plan.plugins) {
        const auto k = std::find_if(plugins_kept.begin(), plugins_kept.end(),
                                    [&](const ModResolution::Plugin &a) { return a.id == e.id; });
        // The same plugin named again by the same package and feature is kept once; from any other
        // package or feature it is a collision.
        if (k == plugins_kept.end()) {
            plugins_kept.push_back(e);
        } else if (k->package != e.package || k->feature != e.feature) {
            const std::string resource = "plugin:" + e.id;
            refuse(resource, e.package, e.feature, k->package, k->feature,
                   e.package + "/" + e.feature + " collides at " + resource + " with " + k->package + "/" + k->feature);
        }
    }
    plan.plugins = std::move(plugins_kept);

    std::vector<ModResolution::Write> writes_kept;
    std::vector<std::map<uint64_t, uint8_t>> owned_kept;
    for (ModResolution::Write &w : plan.writes) {
        if (!write_shape_ok(w)) {
            error(w.package + "/" + w.feature + ": resolver emitted invalid write");
            continue;
        }
        const std::map<uint64_t, uint8_t> mine = owned_bytes(w);
        bool keep = true;
        for (size_t i = 0; i < writes_kept.size() && keep; ++i) {
            const ModResolution::Write &a = writes_kept[i];
            if (a.target != w.target)
                continue;
            if (same_write(a, w)) {
                keep = false; // an exact duplicate is dropped silently
                break;
            }
            const auto fail_at = [&](uint64_t at, const char *what) {
                const std::string name = mod_byte_resource(w.target, at);
                refuse(name, w.package, w.feature, a.package, a.feature,
                       w.package + "/" + w.feature + what + name + " with " + a.package + "/" + a.feature);
                keep = false;
            };
            // Half-open overlap of the two guards: 0x10-0x18 and 0x14-0x1c give 0x14 up to but not
            // including 0x1c's partner end, 0x18. Without overlap hi is not above lo and the loop
            // does nothing.
            const uint64_t lo = std::max(a.offset, w.offset);
            const uint64_t hi = std::min(a.offset + a.expected.size(), w.offset + w.expected.size());
            // Two guards that expect different bytes at one offset cannot both match the same
            // image, even if neither write changes that byte.
            for (uint64_t at = lo; at < hi; ++at)
                if (a.expected[at - a.offset] != w.expected[at - w.offset]) {
                    fail_at(at, " has an incompatible guard at ");
                    break;
                }
            if (!keep)
                break;
            for (const auto &[at, byte] : mine) {
                const auto other = owned_kept[i].find(at);
                if (other == owned_kept[i].end())
                    continue;
                // Owned bytes lie inside both guards, which agree there; the new bytes must too.
                if (other->second != byte) {
                    fail_at(at, " collides at ");
                    break;
                }
            }
        }
        // Both vectors must grow together: owned_kept[i] describes writes_kept[i], here and in the
        // overlay check below.
        if (keep) {
            writes_kept.push_back(std::move(w));
            owned_kept.push_back(mine);
        }
    }
    plan.writes = std::move(writes_kept);

    std::vector<ModResolution::Overlay> overlays_kept;
    for (ModResolution::Overlay &o : plan.overlays) {
        const uint64_t end = o.offset + o.payload.size();
        bool keep = true;
        const auto fail_at = [&](uint64_t at, const std::string &pkg, const std::string &feat) {
            const std::string name = mod_byte_resource(o.target, at);
            refuse(name, o.package, o.feature, pkg, feat,
                   o.package + "/" + o.feature + " collides at " + name + " with " + pkg + "/" + feat);
            keep = false;
        };
        // An overlay may cover bytes a write owns if it holds the same new values there. The
        // write's guard is not compared, only its owned bytes.
        for (size_t i = 0; i < plan.writes.size() && keep; ++i) {
            const ModResolution::Write &w = plan.writes[i];
            if (w.target != o.target)
                continue;
            for (const auto &[at, byte] : owned_kept[i])
                if (at >= o.offset && at < end && o.payload[at - o.offset] != byte) {
                    fail_at(at, w.package, w.feature);
                    break;
                }
        }
        for (size_t i = 0; i < overlays_kept.size() && keep; ++i) {
            const ModResolution::Overlay &a = overlays_kept[i];
            const uint64_t a_end = a.offset + a.payload.size();
            // Ranges that merely touch, where one ends at the offset the other starts, do not
            // overlap.
            if (a.target != o.target || a_end <= o.offset || end <= a.offset)
                continue;
            if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
                keep = false; // an exact duplicate is dropped silently
                break;
            }
            // Overlays that overlap with equal bytes are both kept; the first differing byte
            // refuses the later one.
            for (uint64_t at = std::max(a.offset, o.offset); at < std::min(a_end, end); ++at)
                if (a.payload[at - a.offset] != o.payload[at - o.offset]) {
                    fail_at(at, a.package, a.feature);
                    break;
                }
        }
        if (keep)
            overlays_kept.push_back(std::move(o));
    }
    plan.overlays = std::move(overlays_kept);
}

// The text behind the fingerprint. It follows the plan's own order, so changing a label, a
// separator or the order of the sections changes the fingerprint of otherwise equal plans.
std::string Resolver::plan_text() const
{
    std::string t = "source_disc=" + disc_sha256 + "\n";
    for (const ModPackage *p : plan.packages) {
        const ModSelection &s = selection_of(selections, p->id);
        t += p->id + "@" + p->version + "\n";
        // Disabled features and their option values are written as well, so changing a value under
        // a feature that is off still gives another fingerprint.
        for (const ModFeature &f : p->features) {
            t += "feature:" + f.id + "=" + (stated_feature_state(f, s) ? "enabled" : "disabled") + "\n";
            for (const ModOption &o : p->options)
                if (o.feature == f.id)
                    t += "feature:" + f.id + ":" + o.id + "=" + effective_option_value(*p, s, f.id, o.id) + "\n";
        }
    }
    for (const ModResolution::Write &w : plan.writes) {
        const std::string target = mod_patch_target_name(w.target);
        if (w.fields.empty()) {
            t += target + "@" + hex(w.offset) + ":" + hex_bytes(w.expected) + ">" + hex_bytes(w.bytes) + ":" + w.package +
                 ":" + w.feature + "\n";
            continue;
        }
        // Guard and owned bytes are listed apart, with field offsets relative to the write's own
        // offset.
        t += "sparse_" + target + "@" + hex(w.offset) + ":guard=" + hex_bytes(w.expected) + ":owned=";
        for (const auto &f : w.fields)
            t += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        t += ":" + w.package + ":" + w.feature + "\n";
    }
    for (const ModResolution::Overlay &o : plan.overlays)
        t += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
             hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
    for (const ModResolution::DerivedDisc &d : plan.derived_discs)
        t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
             d.output_sha256 + ":" + d.package + "\n";
    for (const ModResolution::Plugin &g : plan.plugins)
        t += "plugin:" + g.id + ":" + g.package + ":" + g.feature + "\n";
    for (const ModResolution::Resource &r : plan.resources) {
        t += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=";
        // Loaded media is described by format, size and hash, so moving the file does not change
        // the text. A resource that was not loaded has only its path to identify it.
        t += r.media ? r.format + ":" + std::to_string(r.media->size()) + ":" + r.sha256 : r.path.string();
        t += "\n";
    }
    return t;
}

// Errors, diagnostics and implicit_features are kept on purpose of the caller's reporting;
// everything a launch could act on is cleared.
void empty_plan(ModResolution &plan)
{
    plan.ok = false;
    plan.fingerprint.clear();
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
    plan.selections.clear();
}

} // namespace

std::string mod_plan_text(const ModCatalog &catalog, const ModResolution &plan, const std::string &disc_sha256)
{
    // Stands in for the game id and executable hash, which plan_text does not read. It must be a
    // named object because the Resolver keeps references to it.
    const std::string none;
    // The Resolver needs a plan it could modify, and the one passed in is const, hence the copy.
    ModResolution scratch = plan;
    Resolver r{catalog, none, none, disc_sha256, false, scratch, plan.selections, {}, {}};
    return r.plan_text();
}

ModResolution ModPackageManager::resolve(const std::string &game_id, const std::string &exe_sha256,
                                         const std::string &disc_sha256, bool skip_prepared) const
{
    ModResolution plan;
    Resolver r{catalog, game_id, exe_sha256, disc_sha256, skip_prepared, plan, {}, {}, {}};
    // Comes before admit, which reads the selections. Problems found here join the same error list
    // as the later checks.
    r.selections = effective_selections(&plan.implicit_features, &plan.diagnostics, &plan.errors);
    r.admit();
    for (const auto &[id, p] : r.enabled)
        r.check_package(*p);
    r.order();
    // Contributions are gathered only from a set of packages that passed every check so far; order
    // ran first so that a cycle is reported along with the other problems.
    if (!plan.errors.empty()) {
        empty_plan(plan);
        return plan;
    }
    const ModBuiltinResolverContext context{r.enabled, r.selections};
    // plan.packages is in dependency order, so a package's writes, overlays and plugins are added
    // after those of the packages it needs.
    for (const ModPackage *p : plan.packages) {
        const ModSelection &s = selection_of(r.selections, p->id);
        r.media.clear();
        if (p->resolver == "declarative") {
            r.derived_discs(*p, s);
            r.patches(*p, s);
        } else {
            const ModBuiltinResolver *builtin = mod_builtin_resolver(p->resolver.substr(8));
            // A built-in resolver that fails without saying why would otherwise leave the error
            // list empty and let the plan pass. The general text is added only if no error is
            // recorded yet.
            if (builtin && !(*builtin)(*p, s, context, plan.writes, plan.errors) && plan.errors.empty())
                plan.errors.push_back(p->id + ": built-in resolver failed");
        }
        r.overlays(*p, s);
        r.plugins(*p, s);
        r.resources(*p, s);
    }
    // Runs even when a contribution failed, so collisions show up in the same error list.
    r.check_plan();
    if (!plan.errors.empty()) {
        empty_plan(plan);
        return plan;
    }
    // Has to follow check_plan, which removes duplicates; the fingerprint then describes exactly
    // the entries handed out.
    plan.fingerprint = fingerprint_text(r.plan_text());
    plan.selections = r.selections;
    plan.ok = true;
    // The promises every consumer of a plan relies on; a plan that breaks one is not handed out.
    std::string why;
    // Sees the finished plan, with fingerprint, selections and ok already set. On failure
    // empty_plan takes all of these back before the error is added.
    if (!mod_resolution_check(plan, &why)) {
        empty_plan(plan);
        plan.errors.push_back("mod plan is inconsistent: " + why);
    }
    return plan;
}

} // namespace VelmorathV4
