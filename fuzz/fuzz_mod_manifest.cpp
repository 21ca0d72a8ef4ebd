// manifest.toml of a mod package: the whole reader (every section, the overlay file and the
// derived-disc patch it names) over a package folder that holds the files the seeds point at. A
// refused manifest has a reason naming the file; an accepted one keeps the record's invariants.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mods/mod_package_manager.h"

namespace {

const std::filesystem::path &package_dir()
{
    static const std::filesystem::path dir = [] {
        const std::filesystem::path d = fuzz::scratch_dir() / "package";
        std::filesystem::create_directories(d / "data");
        std::filesystem::create_directories(d / "patches");
        fuzz::write_scratch("package/data/payload.bin", reinterpret_cast<const uint8_t *>("abc"), 3);
        fuzz::write_scratch("package/patches/d.vcdiff", reinterpret_cast<const uint8_t *>("VCD"), 3);
        return d;
    }();
    return dir;
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    (void)package_dir();
    const std::filesystem::path manifest = fuzz::write_scratch("package/manifest.toml", data, size);
    VelmorathV4::ModPackage p;
    std::string error;
    if (!VelmorathV4::ModPackageManager::read_manifest(manifest, p, &error)) {
        fuzz::require(error.rfind(manifest.string() + ": ", 0) == 0, "a refusal names the manifest");
        fuzz::require(error.size() > manifest.string().size() + 2, "a refusal has a reason");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(p.format_version >= 1 && p.format_version <= 10, "format_version within 1..10");
    fuzz::require(!p.id.empty() && p.id.size() <= 96, "a valid id");
    fuzz::require(p.version.find('/') == std::string::npos && p.version != "..", "a version that names one folder");
    fuzz::require(!p.targets.empty() && !p.features.empty(), "targets and features");
    for (const VelmorathV4::ModPatch &x : p.patches) {
        fuzz::require(!x.expected.empty(), "a patch guards at least one byte");
        fuzz::require(x.replace.empty() || x.replace.size() == x.expected.size(), "replace matches its guard");
    }
    for (const VelmorathV4::ModOverlay &o : p.overlays)
        fuzz::require(o.size >= 1 && o.offset >= 0, "an overlay covers bytes");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
