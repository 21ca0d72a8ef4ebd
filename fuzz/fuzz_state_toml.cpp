// state.toml of the mod package manager: load, save, load again gives the same selection and the same
// shared-source bindings, whatever the file held (no catalog: every package is one that is not
// installed, whose choices must survive a save). A refused file names state.toml and is kept aside.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mods/mod_package_manager.h"

namespace {

namespace fs = std::filesystem;

bool same(const VelmorathV4::ModSelections &a, const VelmorathV4::ModSelections &b)
{
    if (a.size() != b.size())
        return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const VelmorathV4::ModSelection &x = ia->second, &y = ib->second;
        if (ia->first != ib->first || x.version != y.version || x.enabled != y.enabled || x.values != y.values ||
            x.features.size() != y.features.size())
            return false;
        for (auto fa = x.features.begin(), fb = y.features.begin(); fa != x.features.end(); ++fa, ++fb) {
            if (fa->first != fb->first || fa->second.enabled != fb->second.enabled ||
                fa->second.is_explicit != fb->second.is_explicit || fa->second.values != fb->second.values ||
                fa->second.resources != fb->second.resources)
                return false;
        }
    }
    return true;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    const fs::path root = fuzz::scratch_dir() / "mods";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    fuzz::write_scratch("mods/state.toml", data, size);
    VelmorathV4::ModPackageManager first(root);
    std::string error;
    if (!first.load_state(&error)) {
        fuzz::require(error.rfind((root / "state.toml").string() + ": ", 0) == 0, "a refusal names state.toml");
        fuzz::require(fs::exists(root / "state.toml.broken"), "a refused file is kept aside");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(first.save_state(&error), "a loaded selection saves");
    VelmorathV4::ModPackageManager second(root);
    fuzz::require(second.load_state(&error), "a saved file loads");
    fuzz::require(same(first.selections, second.selections), "the same selection after a save");
    fuzz::require(first.shared_sources == second.shared_sources, "the same shared sources after a save");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
