// diag_rings: the table of rings that record only while armed, and the start-up switch that arms them.
#include "debug/diag_rings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds a borrowed table of rings and reaches each ring through the function pointers in its
// entry. Names are matched exactly by a linear scan, and whether a ring is armed is left to the
// ring itself, so nothing here can disagree with it. Until a table is registered the count is 0,
// lookups fail and the loops do nothing, so registration must come before the environment switch
// is read. The caller's array has to outlive its registration, because just the pointer is kept.
struct RegistryState {
    const DiagRing *rings; // registered table, the caller's
    int32_t count;
};

RegistryState s = {nullptr, 0};

const DiagRing *find(const char *name)
{
    if (!name)
        return nullptr;
    for (int32_t i = 0; i < s.count; ++i) {
        if (std::strcmp(s.rings[i].name, name) == 0)
            return &s.rings[i];
    }
    return nullptr;
}

bool arm_one(const DiagRing &r, std::string &err)
{
    if (r.arm())
        return true;
    err = std::string(r.name) + ": cannot allocate the ring";
    return false;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == ';'; }

} // namespace

void diag_rings_register(const DiagRing *rings, int32_t count)
{
    // A null table forces the count to 0, so the loops never index a null pointer.
    s.rings = count > 0 ? rings : nullptr;
    s.count = rings ? count : 0;
}

bool diag_rings_arm(const char *name, std::string &err)
{
    const DiagRing *r = find(name);
    if (!r) {
        err = std::string(name ? name : "") + ": unknown diagnostic ring";
        return false;
    }
    return arm_one(*r, err);
}

bool diag_rings_disarm(const char *name, std::string &err)
{
    const DiagRing *r = find(name);
    if (!r) {
        err = std::string(name ? name : "") + ": unknown diagnostic ring";
        return false;
    }
    r->disarm();
    return true;
}

std::string diag_rings_names()
{
    std::string names;
    for (int32_t i = 0; i < s.count; ++i) {
        if (i)
            names += ", ";
        names += s.rings[i].name;
    }
    return names;
}

const DiagRing *diag_rings_table(int32_t *count)
{
    if (count)
        *count = s.count;
    return s.rings;
}

uint64_t diag_rings_bytes()
{
    uint64_t total = 0;
    for (int32_t i = 0; i < s.count; ++i)
        total += s.rings[i].bytes();
    return total;
}

int32_t diag_rings_arm_from_env()
{
    const char *v = std::getenv("PSX_DIAG_RINGS");
    if (!v || !v[0] || std::strcmp(v, "0") == 0)
        return 0;
    int32_t armed = 0;
    std::string err;
    // These words count only as the whole value; in a list such as "all,x", "all" is looked up as
    // a ring name.
    if (std::strcmp(v, "all") == 0 || std::strcmp(v, "1") == 0) {
        for (int32_t i = 0; i < s.count; ++i) {
            if (arm_one(s.rings[i], err)) {
                std::printf("velmorath: diagnostic ring %s armed (PSX_DIAG_RINGS)\n", s.rings[i].name);
                ++armed;
            } else {
                std::fprintf(stderr, "velmorath: PSX_DIAG_RINGS: %s\n", err.c_str());
            }
        }
        return armed;
    }
    const char *p = v;
    while (*p) {
        while (*p && is_separator(*p))
            ++p;
        const char *end = p;
        while (*end && !is_separator(*end))
            ++end;
        // An empty name here means that trailing separators ran up to the terminator, as in "a, ".
        if (end == p)
            break;
        const std::string name(p, size_t(end - p));
        p = end;
        if (diag_rings_arm(name.c_str(), err)) {
            std::printf("velmorath: diagnostic ring %s armed (PSX_DIAG_RINGS)\n", name.c_str());
            // Counts successful requests, so a name listed twice adds two.
            ++armed;
        } else if (!find(name.c_str())) {
            // The second lookup tells an unknown name from a failed allocation, and the known
            // names help only with the first.
            std::fprintf(stderr, "velmorath: PSX_DIAG_RINGS: %s (known: %s)\n", err.c_str(),
                         diag_rings_names().c_str());
        } else {
            std::fprintf(stderr, "velmorath: PSX_DIAG_RINGS: %s\n", err.c_str());
        }
    }
    return armed;
}
