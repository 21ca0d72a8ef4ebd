// mod_resolution_check: the promises a mod plan keeps for the runtime that installs it (dependency
// order, grouping, write shapes, agreeing guards and bytes, unique plugins), checked on the finished
// plan so that no consumer has to guard against a plan that breaks them.
#include "mods/mod_resolution.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "mods/mod_package_internal.h"

namespace VelmorathV4 {

// The default branch names main_exe and also any value outside the enum, so the result is never
// null.
const char *mod_patch_target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
    default: return "main_exe";
    }
}

// Builds the text from the lowest digit up, putting each new digit in front: 0x1f4 gives "4", then
// "f4", then "1f4". The do-while runs once even for zero, so 0 becomes "0" and not an empty
// string.
static std::string hex(uint64_t v)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kHex[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

// Offset 0x1ff of disc_raw gives "disc_raw:0x1ff-0x200". The checks below call this only for bytes
// inside ranges already known not to wrap, so offset + 1 cannot overflow there.
std::string mod_byte_resource(ModPatchTarget target, uint64_t offset)
{
    return std::string(mod_patch_target_name(target)) + ":0x" + hex(offset) + "-0x" + hex(offset + 1);
}

namespace {

// A write is well formed: a guard, and either whole new bytes or sorted, disjoint, non-empty
// fields inside the guard; its range does not wrap around 2^64.
bool well_formed(const ModResolution::Write &w)
{
    // Written as a subtraction because offset + size could itself overflow. Once this passes, the
    // sums of offset and guard size in the later checks are exact.
    if (w.expected.empty() || w.offset > UINT64_MAX - w.expected.size())
        return false;
    // No fields means a full write, which must replace exactly as many bytes as its guard covers.
    if (w.fields.empty())
        return w.bytes.size() == w.expected.size();
    if (!w.bytes.empty())
        return false;
    uint64_t next = 0;
    for (const ModResolution::Write::Field &f : w.fields) {
        // The offset is compared with the guard size before the subtraction, which would otherwise
        // underflow. With an 8-byte guard, a field at 6 may hold 2 bytes but not 3. A field may
        // start exactly where the previous one ended, since only f.offset < next is refused.
        if (f.bytes.empty() || f.offset < next || f.offset > w.expected.size() ||
            w.expected.size() - f.offset < f.bytes.size())
            return false;
        next = f.offset + f.bytes.size();
    }
    return true;
}

// The bytes a write changes: its whole guard, or its fields only. Absolute offset -> new byte.
std::map<uint64_t, uint8_t> owned(const ModResolution::Write &w)
{
    std::map<uint64_t, uint8_t> out;
    if (w.fields.empty()) {
        for (size_t i = 0; i < w.bytes.size(); ++i)
            out[w.offset + i] = w.bytes[i];
        return out;
    }
    // Field offsets are relative to the write, hence the double sum. Fields of a well-formed write
    // are disjoint, so no byte is stored twice.
    for (const ModResolution::Write::Field &f : w.fields)
        for (size_t i = 0; i < f.bytes.size(); ++i)
            out[w.offset + f.offset + i] = f.bytes[i];
    return out;
}

// Package and feature are left out of the comparison, so the same write coming from two packages
// also counts as a duplicate.
bool same_write(const ModResolution::Write &a, const ModResolution::Write &b)
{
    if (a.target != b.target || a.offset != b.offset || a.expected != b.expected || a.bytes != b.bytes ||
        a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes)
            return false;
    return true;
}

std::string who(const std::string &package, const std::string &feature)
{
    return package + "/" + feature;
}

// Runs the checks on one plan, which it only refers to, so the plan must outlive it. Each check
// returns at its first failure, and why then holds that one text.
struct Checker {
    const ModResolution &plan;
    std::string why;

    bool broken(const std::string &text)
    {
        why = text;
        return false;
    }

    // Entries of one kind appear in runs, one run per package, in the order of packages.
    template <class List> bool grouped(const List &list, const char *kind, const std::map<std::string, size_t> &rank)
    {
        size_t last = 0;
        for (const auto &e : list) {
            const auto r = rank.find(e.package);
            if (r == rank.end())
                return broken(std::string(kind) + " of " + e.package + ", which is not in the plan's packages");
            // Ranks may repeat or skip but never fall: 0, 0, 2 passes, while 0, 2, 1 fails at the
            // last entry. Packages without entries of this kind are simply skipped.
            if (r->second < last)
                return broken(std::string(kind) + " of " + e.package + " out of package order");
            last = r->second;
        }
        return true;
    }

    // Diagnostics and implicit features are not tested, so a failed plan may keep them to explain
    // itself.
    bool failed_plan()
    {
        if (plan.errors.empty())
            return broken("a failed plan without an error text");
        if (!plan.packages.empty() || !plan.writes.empty() || !plan.overlays.empty() || !plan.derived_discs.empty() ||
            !plan.plugins.empty() || !plan.resources.empty() || !plan.fingerprint.empty() || !plan.selections.empty())
            return broken("a failed plan that still holds something to apply");
        return true;
    }

    // Fills rank (package id to position in the plan), which grouped needs, then repeats the
    // dependency walk and compares the result with the plan's order.
    bool package_order(std::map<std::string, size_t> &rank)
    {
        std::map<std::string, const ModPackage *> by_id;
        for (size_t i = 0; i < plan.packages.size(); ++i) {
            const ModPackage *p = plan.packages[i];
            if (!p)
                return broken("a null package in the plan");
            if (!by_id.emplace(p->id, p).second)
                return broken("package " + p->id + " listed twice");
            rank[p->id] = i;
        }
        // The walk the resolver makes: ids ascending, each package after its dependencies (those in
        // the plan), visited in ascending id order.
        std::vector<std::string> walk;
        // 0 is not visited, 1 in progress, 2 finished. Any non-zero state returns at once, so a
        // dependency cycle ends instead of recursing forever.
        std::map<std::string, int> state;
        std::function<void(const std::string &)> visit = [&](const std::string &id) {
            if (state[id] != 0)
                return;
            state[id] = 1;
            std::set<std::string> deps;
            // Dependencies outside the plan are ignored here. The filter also means visit only
            // receives ids present in by_id, so the lookup by_id[id] never inserts a null package.
            for (const ModRequirement &d : by_id[id]->dependencies)
                if (by_id.count(d.id))
                    deps.insert(d.id);
            for (const std::string &d : deps)
                visit(d);
            state[id] = 2;
            walk.push_back(id);
        };
        // If a depends on c, and b stands alone, the walk gives c, a, b.
        for (const auto &[id, p] : by_id)
            visit(id);
        // Ids were found unique above, so walk and plan.packages have equal length and share the
        // index.
        for (size_t i = 0; i < walk.size(); ++i)
            if (plan.packages[i]->id != walk[i])
                return broken("package " + plan.packages[i]->id + " is out of dependency order (expected " + walk[i] + ")");
        return true;
    }

    // Compares each write with all earlier ones, which have already passed well_formed in their
    // own turn.
    bool writes()
    {
        for (size_t j = 0; j < plan.writes.size(); ++j) {
            const ModResolution::Write &w = plan.writes[j];
            if (!well_formed(w))
                return broken("malformed write of " + who(w.package, w.feature));
            const std::map<uint64_t, uint8_t> mine = owned(w);
            for (size_t i = 0; i < j; ++i) {
                const ModResolution::Write &a = plan.writes[i];
                if (a.target != w.target)
                    continue;
                if (same_write(a, w))
                    return broken("duplicate write of " + who(w.package, w.feature));
                // The overlap of both guards; empty when lo >= hi. Eight bytes at 0x100 and eight
                // at 0x104 share 0x104 to 0x107, and there both must expect the same original
                // bytes.
                const uint64_t lo = std::max(a.offset, w.offset);
                const uint64_t hi = std::min(a.offset + a.expected.size(), w.offset + w.expected.size());
                for (uint64_t at = lo; at < hi; ++at)
                    if (a.expected[at - a.offset] != w.expected[at - w.offset])
                        return broken("guards of " + who(w.package, w.feature) + " and " + who(a.package, a.feature) +
                                      " disagree at " + mod_byte_resource(w.target, at));
                // Two writes may change the same byte if they give it the same value. A byte that
                // one changes and the other merely guards is no collision.
                for (const auto &[at, byte] : owned(a)) {
                    const auto m = mine.find(at);
                    if (m != mine.end() && m->second != byte)
                        return broken("writes of " + who(w.package, w.feature) + " and " + who(a.package, a.feature) +
                                      " collide at " + mod_byte_resource(w.target, at));
                }
            }
        }
        return true;
    }

    // Relies on writes() having passed, since owned adds offsets without checking for overflow.
    bool overlays()
    {
        for (size_t j = 0; j < plan.overlays.size(); ++j) {
            const ModResolution::Overlay &o = plan.overlays[j];
            if (o.payload.empty() || o.offset > UINT64_MAX - o.payload.size())
                return broken("empty or wrapping overlay of " + who(o.package, o.feature));
            if (fingerprint_bytes(o.payload.data(), o.payload.size()) != o.sha256)
                return broken("overlay of " + who(o.package, o.feature) + " does not hash to its sha256");
            const uint64_t end = o.offset + o.payload.size();
            for (const ModResolution::Write &w : plan.writes) {
                if (w.target != o.target)
                    continue;
                // Only bytes the write changes are compared with the payload; its guard is not.
                for (const auto &[at, byte] : owned(w))
                    if (at >= o.offset && at < end && o.payload[at - o.offset] != byte)
                        return broken("overlay of " + who(o.package, o.feature) + " and write of " +
                                      who(w.package, w.feature) + " collide at " + mod_byte_resource(o.target, at));
            }
            for (size_t i = 0; i < j; ++i) {
                const ModResolution::Overlay &a = plan.overlays[i];
                if (a.target != o.target)
                    continue;
                // sha256 needs no comparison: both payloads have matched their own hash, so equal
                // payloads have equal hashes.
                if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256)
                    return broken("duplicate overlay of " + who(o.package, o.feature));
                const uint64_t lo = std::max(a.offset, o.offset);
                const uint64_t hi = std::min(a.offset + a.payload.size(), end);
                for (uint64_t at = lo; at < hi; ++at)
                    if (a.payload[at - a.offset] != o.payload[at - o.offset])
                        return broken("overlays of " + who(o.package, o.feature) + " and " + who(a.package, a.feature) +
                                      " collide at " + mod_byte_resource(o.target, at));
            }
        }
        return true;
    }

    bool good_plan()
    {
        if (!plan.errors.empty())
            return broken("a good plan with error texts");
        if (!lowercase_sha256_text(plan.fingerprint))
            return broken("a good plan without a fingerprint");
        std::map<std::string, size_t> rank;
        // The order matters: package_order fills rank for every grouped call, and writes() must
        // pass before overlays() uses the writes. The || chain stops at the first failure, keeping
        // its text.
        if (!package_order(rank) || !grouped(plan.writes, "write", rank) || !writes() ||
            !grouped(plan.overlays, "overlay", rank) || !overlays())
            return false;
        if (plan.derived_discs.size() > 1)
            return broken("more than one derived disc");
        if (!grouped(plan.derived_discs, "derived disc", rank) || !grouped(plan.plugins, "plugin", rank) ||
            !grouped(plan.resources, "resource", rank))
            return false;
        // Ids must be unique across the whole plan, not just within one package.
        std::set<std::string> ids;
        for (const ModResolution::Plugin &g : plan.plugins)
            if (!ids.insert(g.id).second)
                return broken("plugin " + g.id + " listed twice");
        return true;
    }
};

} // namespace

bool mod_resolution_check(const ModResolution &plan, std::string *error)
{
    Checker c{plan, {}};
    const bool ok = plan.ok ? c.good_plan() : c.failed_plan();
    // On success *error is left as it was, so callers should go by the return value.
    if (!ok && error)
        *error = c.why;
    return ok;
}

} // namespace VelmorathV4
