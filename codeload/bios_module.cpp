// bios_module: the known images, the toolchain probe, the build through the process layer, the
// module cache and the loader's checks. State: the progress function, the last note, the test row,
// the build time-out and the slots the layers above supply.
#include "codeload/bios_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codeload/codeload_text.h"
#include "codeload/overlay_compiler.h"
#include "codeload/overlay_internal.h"
#include "codeload/overlay_toolchain.h"
#include "platform/atomic_file.h"
#include "platform/host_paths.h"
#include "platform/process.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/checksum.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"

namespace fs = std::filesystem;
using namespace ovl;

namespace {

using codeload_text::set_err;

// The exact size, 512 KiB, that known_row demands before it looks at a CRC; acquire compares it
// with registered backends too.
constexpr uint32_t kImageSize = 0x80000u;
// Upper bound handed to the file reader in read_identity. At 8 MiB it is sixteen times the size of
// a known image, so a wrong file of moderate size is still hashed and then turned down by
// known_row.
constexpr uint32_t kMaxRead = 8u * 1024 * 1024;
// Goes both to the build script (--flavor) and into the cache folder name (_f0), so a change here
// also moves the cache to another folder.
constexpr int kFlavor = 0;
// The player's own machine builds once per image; an hour would mean the build hangs.
constexpr int kDefaultBuildTimeoutMs = 30 * 60 * 1000;

// CRC-32 of the publicly documented retail images of these models.
const PsxKnownBiosImage kKnownImages[4] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, kImageSize},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, kImageSize},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, kImageSize},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, kImageSize},
};

// Everything the module remembers between calls, in one instance without a lock, so calls have to
// stay on one thread. A null progress function means that builds report nothing.
struct State {
    void (*progress)(void *ctx, float fraction, const char *text) = nullptr;
    void *progress_ctx = nullptr;
    char last[512] = {};
    PsxKnownBiosImage test_row = {};
    bool has_test_row = false;
    int timeout_ms = kDefaultBuildTimeoutMs;
    // Only trace_dispatch, log_probe and mod_dispatch_guest_function are read from here; values in
    // the other slots have no effect.
    BiosModuleCallbacks services = {};
};

State s;

// The attribute makes the compiler check the arguments against the format. The text is cut to 511
// characters by the size of last, and stays there until the next note replaces it; the flush makes
// it appear before a long build step starts.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(s.last, sizeof s.last, format, ap);
    va_end(ap);
    std::printf("psx_bios_module: %s\n", s.last);
    std::fflush(stdout);
}

const PsxKnownBiosImage *known_row(uint32_t crc, uint32_t size)
{
    // This test comes before both lookups, so a test row of another size is never matched.
    if (size != kImageSize)
        return nullptr;
    for (const PsxKnownBiosImage &k : kKnownImages)
        if (k.crc32 == crc)
            return &k;
    // Looked up after the shipped rows, so a test row with the CRC of a shipped image stays hidden
    // behind it. The pointer returned leads into s, and its contents change with the next
    // psx_bios_module_set_test_image.
    if (s.has_test_row && s.test_row.crc32 == crc && s.test_row.size == size)
        return &s.test_row;
    return nullptr;
}

// Writes crc and size only on success. An empty file counts as unreadable, so callers never look
// up the CRC of no bytes.
bool read_identity(const char *path, uint32_t *crc, uint32_t *size)
{
    if (!path)
        return false;
    std::string bytes, err;
    if (!host_read_file_bounded(path, kMaxRead, bytes, err) || bytes.empty())
        return false;
    *crc = crc32_compute(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    *size = uint32_t(bytes.size());
    return true;
}

// The compiler choice as build_module reads it: use_gcc with a path names that gcc, use_gcc with
// an empty path leaves the search to the script, and use_gcc false means tcc.
struct BiosToolchain {
    OverlayToolchain tools;
    bool use_gcc = false;
};

// The interpreter, the build script and the recompiler must be files; then a compiler: compiler.txt's,
// one on PATH, or the toolchain's tcc.
bool probe_toolchain(const char *root, BiosToolchain &t)
{
    // Clears what an earlier probe may have left, so a failed probe does not keep an old use_gcc.
    t = BiosToolchain();
    if (!root || !root[0])
        return false;
    t.tools = overlay_toolchain_find(root);
    if (!host_is_regular(t.tools.python) || !host_is_regular(t.tools.bios_script) ||
        !host_is_regular(t.tools.bios_recompiler))
        return false;
    if (!t.tools.gcc.empty() && host_is_regular(t.tools.gcc)) {
        t.use_gcc = true;
        return true;
    }
    // The configured path is not a file. It must be emptied before the next test, or build_module
    // would pass it on with --gcc.
    t.tools.gcc.clear();
    if (autocompile_toolchain_available()) {
        t.use_gcc = true;
        return true;
    }
    return !t.tools.tcc.empty() && host_is_regular(t.tools.tcc);
}

// Turns one line of script output into a progress call. Leading spaces are dropped first because
// the prefixes are compared at the start of the line: "  emit: x" becomes fraction 0.15 with the
// fixed text, while an unlisted line is sent as it is with fraction -1, meaning no known position.
void report_line(const std::string &raw)
{
    size_t a = 0;
    while (a < raw.size() && raw[a] == ' ')
        ++a;
    std::string line = raw.substr(a);
    if (line.empty() || line.find("opcode 0x2F") != std::string::npos)
        return;
    struct Prefix {
        const char *prefix;
        float fraction;
        const char *text;
    };
    // A null text, as for "dump:", passes on the script's own line with the fraction. The first
    // matching row wins.
    static const Prefix kPrefixes[] = {
        {"dump:", 0.05f, nullptr},
        {"emit:", 0.15f, "Recompiling your BIOS image\xE2\x80\xA6"},
        {"compile:", 0.3f, "Compiling the BIOS backend (this is the long step)\xE2\x80\xA6"},
        {"self-check:", 0.9f, "Checking the built backend\xE2\x80\xA6"},
        {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
    };
    float fraction = -1.0f;
    const char *text = nullptr;
    for (const Prefix &p : kPrefixes) {
        if (line.compare(0, std::strlen(p.prefix), p.prefix) == 0) {
            fraction = p.fraction;
            text = p.text;
            break;
        }
    }
    if (!s.progress)
        return;
    // Line ends come off before the cut, so they do not use up any of the 199 characters shown.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.size() > 199)
        line.resize(199);
    s.progress(s.progress_ctx, fraction, text ? text : line.c_str());
}

// Echoes the whole line, then feeds it to report_line in pieces: 2,500 characters give 1,023,
// 1,023 and 454, and each piece is matched against the prefixes by itself. An empty line is echoed
// but not reported.
void on_build_line(void *, const std::string &line)
{
    std::printf("%s\n", line.c_str());
    // A line of 1,023 characters or more is reported in pieces of that length.
    for (size_t at = 0; at < line.size(); at += 1023)
        report_line(line.substr(at, 1023));
}

// Runs the script once and blocks until it ends. True needs all of these: the process ran, it
// stayed within the time-out, it exited with 0, and out_path is a file. Each failure leaves its
// reason in err; loading the result is the caller's job.
bool build_module(const BiosToolchain &t, const char *bios_path, const char *id, const char *out_path, char *err,
                  size_t err_size)
{
    const char *compiler = t.use_gcc ? "gcc" : "tcc";
    HostProcessSpec spec;
    // Each option and path is its own element, so a path with spaces needs no quoting.
    spec.argv = {t.tools.python.string(), t.tools.bios_script.string(), "--dump", bios_path,
                 "--toolchain", t.tools.dir.string(), "--stem", id, "--out", out_path, "--flavor",
                 std::to_string(kFlavor), "--arch-abi", overlay_loader_arch_abi(), "--compiler", compiler};
    if (!t.use_gcc) {
        spec.argv.push_back("--tcc");
        spec.argv.push_back(t.tools.tcc.string());
    } else if (!t.tools.gcc.empty()) {
        spec.argv.push_back("--gcc");
        spec.argv.push_back(t.tools.gcc.string());
    }
    OverlayCompileJob job;
    spec.env = overlay_compile_env(job);
    spec.timeout_ms = s.timeout_ms;
    spec.on_line = on_build_line;
    note("building %s backend from %s with %s (one-time; this can take a while)", id, bios_path, compiler);
    // Sent before the process starts, below the script's first known step at 0.05, so the bar does
    // not jump back.
    if (s.progress)
        s.progress(s.progress_ctx, 0.02f, "Starting the BIOS build\xE2\x80\xA6");
    std::string shown;
    // The joined form is only for the log; the process gets the vector itself.
    for (const std::string &a : spec.argv)
        shown += (shown.empty() ? "" : " ") + a;
    std::printf("psx_bios_module: %s\n", shown.c_str());
    std::fflush(stdout);
    HostProcessResult result;
    std::string why;
    if (!host_process_run(spec, result, why)) {
        set_err(err, err_size, "bios_module_build.py exited %d (see log above)", -1);
        return false;
    }
    if (!result.err.empty())
        std::fputs(result.err.c_str(), stdout);
    std::fflush(stdout);
    // Tested before the exit code, so that a build ended for running too long is reported as such
    // and not as an ordinary failure. The message gives whole seconds: the default of 1,800,000 ms
    // reads as 1800 s.
    if (result.timed_out) {
        set_err(err, err_size, "bios_module_build.py timed out after %d s and was ended", s.timeout_ms / 1000);
        return false;
    }
    if (result.exit_code != 0) {
        set_err(err, err_size, "bios_module_build.py exited %d (see log above)", result.exit_code);
        return false;
    }
    // An exit code of 0 alone is not enough, since the caller goes on to load this file.
    if (!host_is_regular(out_path)) {
        set_err(err, err_size, "builder reported success but wrote no module");
        return false;
    }
    return true;
}

void mkdirs_for(const char *file)
{
    // The error code form keeps a failed creation from throwing. The result is not looked at;
    // build_module's test of the output file decides.
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
}

} // namespace

const PsxKnownBiosImage *psx_known_bios_images(size_t *count)
{
    // Must equal the length of kKnownImages, as callers use it to walk the returned array.
    if (count)
        *count = 4;
    return kKnownImages;
}

void psx_bios_module_set_test_image(const PsxKnownBiosImage *row)
{
    s.has_test_row = row != nullptr;
    s.test_row = row ? *row : PsxKnownBiosImage{};
}

bool psx_bios_module_supported(const char *exe_dir)
{
    BiosToolchain t;
    // The toolchain found here is dropped. Acquire probes again before it builds, so a folder that
    // changed in between is noticed.
    return psx_bios_bundled() != nullptr && probe_toolchain(exe_dir, t);
}

const char *psx_bios_module_known_id(uint32_t crc32, uint32_t size)
{
    const PsxKnownBiosImage *k = known_row(crc32, size);
    return k ? k->model : nullptr;
}

// The folder name carries the architecture, module ABI, codegen hash and flavor, so a host with
// other values looks elsewhere and does not pick up this module. For SCPH-5501 the file is
// SCPH5501_8D8CB7E4.dll.
bool psx_bios_module_cache_path(const char *exe_dir, const char *id, uint32_t crc, char *buf, size_t size)
{
    if (!exe_dir || !id || !buf || size == 0)
        return false;
    const int n = std::snprintf(buf, size, "%s/cache/bios/%s/bm%u_%08x_f%d/%s_%08X.dll", exe_dir,
                                overlay_loader_arch_abi(), PSX_BIOS_MODULE_ABI, PSX_CODEGEN_HASH, kFlavor, id, crc);
    // snprintf returns the length the full path needs, so n at or above size means it was cut, and
    // buf then holds a shortened path that must not be used. The 1400 limit matches the callers'
    // path buffers and holds even for a larger buf.
    return n > 0 && size_t(n) < size && size_t(n) < 1400;
}

// Reads and hashes the whole image on each call. It only tests that the module file exists, so a
// true answer does not promise that the load will accept it.
bool psx_bios_module_is_cached(const char *bios_path, const char *exe_dir)
{
    uint32_t crc = 0, size = 0;
    if (!read_identity(bios_path, &crc, &size))
        return false;
    const PsxKnownBiosImage *k = known_row(crc, size);
    char path[1400];
    return k && exe_dir && psx_bios_module_cache_path(exe_dir, k->stem, crc, path, sizeof path) &&
           host_is_regular(path);
}

void psx_bios_module_fill_callbacks(BiosModuleCallbacks *t)
{
    if (!t)
        return;
    *t = BiosModuleCallbacks{};
    t->size = PSX_BIOS_MODULE_CALLBACKS_SIZE;
    t->reserved = 0;
    t->arith_overflow = psx_arith_overflow;
    t->brk = psx_break;
    t->unaligned_access = psx_unaligned_access;
    t->rfe_escape_check = psx_rfe_escape_check;
    t->dirty_ram_dispatch = dirty_ram_dispatch;
    t->dirty_ram_is_dirty = dirty_ram_is_dirty;
    t->dirty_ram_text_native_ok = dirty_ram_text_native_ok;
    t->kernel_bless_dispatchable = psx_kernel_bless_dispatchable;
    t->game_address_in_text = psx_game_address_in_text;
    t->game_started = fntrace_is_game_started;
    t->fntrace_record = fntrace_record;
    // Copied from the services at the time of this call, so psx_bios_module_set_services has to
    // run before a module is loaded. Null when start-up set none.
    t->trace_dispatch = s.services.trace_dispatch;
    t->log_probe = s.services.log_probe;
    t->segment_miss_record_kind = psx_segment_miss_record_kind;
    // From here to mod_guest_functions the slots hold addresses of host variables, not their
    // values, so a module sees later changes.
    t->bios_hle_hook = &g_psx_bios_hle_hook;
    t->dispatch_depth = &g_psx_dispatch_depth;
    t->dispatch_static_hits = &g_dispatch_static_hits;
    t->debug_current_func_addr = &g_debug_current_func_addr;
    t->bail_flattened = &g_psx_bail_flattened;
    t->ram_mask = &g_psx_ram_mask;
    t->frame_count = &s_frame_count;
    t->mod_guest_functions = &g_psx_mod_guest_functions;
    t->mod_dispatch_guest_function = s.services.mod_dispatch_guest_function;
}

void psx_bios_module_set_services(const BiosModuleCallbacks *services)
{
    s.services = services ? *services : BiosModuleCallbacks{};
}

const PsxBiosBackend *psx_bios_module_load(const char *exe_dir, const char *module_path, char *err, size_t err_size)
{
    if (!module_path || !module_path[0] || !host_is_regular(module_path)) {
        set_err(err, err_size, "module file missing");
        return nullptr;
    }
    const std::string root = exe_dir ? std::string(exe_dir) + "/cache" : std::string();
    char why[320] = {};
    void *module = image_open_under(root.c_str(), module_path, why, sizeof why);
    if (!module) {
        set_err(err, err_size, "cannot load the module: %s", why);
        return nullptr;
    }
    // The casts are unchecked: nothing verifies that an export has the signature given here. That
    // is why the ABI tag is compared before init receives any table.
    auto abi = reinterpret_cast<uint32_t (*)()>(image_symbol(module, "psx_bios_module_abi"));
    auto hash = reinterpret_cast<uint32_t (*)()>(image_symbol(module, "psx_bios_module_codegen_hash"));
    auto init = reinterpret_cast<int32_t (*)(const OverlayCallbacks *, const BiosModuleCallbacks *)>(
        image_symbol(module, "psx_bios_module_init"));
    auto backend = reinterpret_cast<const PsxBiosBackend *(*)()>(image_symbol(module, "psx_bios_module_backend"));
    // Each refusal after the open goes through here, so the library is closed again along with the
    // reason. Formats without conversions ignore the two numbers.
    const auto refuse = [&](const char *format, uint32_t a, uint32_t b) {
        set_err(err, err_size, format, a, b);
        image_close(module);
        return nullptr;
    };
    if (!abi || !hash || !init || !backend)
        return refuse("not a BIOS module (exports missing)", 0, 0);
    if (abi() != PSX_BIOS_MODULE_ABI)
        return refuse("ABI tag %08x != host %08x", abi(), PSX_BIOS_MODULE_ABI);
    if (hash() != PSX_CODEGEN_HASH)
        return refuse("codegen hash %08x != host %08x", hash(), PSX_CODEGEN_HASH);
    // A local table, gone when this function returns, so init has to copy whatever it wants to
    // keep.
    BiosModuleCallbacks table;
    psx_bios_module_fill_callbacks(&table);
    if (!init(overlay_loader_callbacks(), &table))
        return refuse("module init refused the callback tables", 0, 0);
    const PsxBiosBackend *b = backend();
    if (!b || !b->image || !b->dispatch || !b->dispatch_call)
        return refuse("module descriptor incomplete", 0, 0);
    // Registering is the last step that can refuse. After it the registry refers to the backend,
    // and closing the library would leave that pointer dangling.
    if (!psx_bios_register(b))
        return refuse("backend registry full", 0, 0);
    note("loaded %s (%s, CRC %08X)", module_path, b->image->image_id ? b->image->image_id : "?", b->image->crc32);
    return b; // the library stays loaded for the rest of the process
}

// Tries the cheapest source first: a backend already registered, then the cached module, then a
// build. The image is identified before all of these, because its CRC is the key for each.
const PsxBiosBackend *psx_bios_module_acquire(const char *bios_path, const char *exe_dir, bool build, char *err,
                                              size_t err_size)
{
    if (!psx_bios_bundled()) {
        set_err(err, err_size, "no bundled backend (setup host)");
        return nullptr;
    }
    uint32_t crc = 0, size = 0;
    if (!read_identity(bios_path, &crc, &size)) {
        set_err(err, err_size, "cannot read the BIOS file");
        return nullptr;
    }
    const PsxKnownBiosImage *k = known_row(crc, size);
    if (!k) {
        set_err(err, err_size, "no shipped profile matches this image (size/CRC)");
        return nullptr;
    }
    // Matches by CRC and size, so a second call for the same image returns the registered backend
    // and does not load the module again.
    const PsxBiosBackend *const *reg = psx_bios_registry();
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i)
        if (reg[i] && reg[i]->image && reg[i]->image->crc32 == crc && reg[i]->image->size == kImageSize)
            return reg[i];
    char path[1400];
    if (!exe_dir || !psx_bios_module_cache_path(exe_dir, k->stem, crc, path, sizeof path)) {
        set_err(err, err_size, "cache path too long");
        return nullptr;
    }
    if (host_is_regular(path)) {
        char why[256] = {};
        if (const PsxBiosBackend *b = psx_bios_module_load(exe_dir, path, why, sizeof why))
            return b;
        // The reason goes into the note and not into err, since a rebuild may still succeed. The
        // file is removed even when build is false; that call then answers "not built yet".
        note("cached module %s rejected: %s (rebuilding)", path, why);
        ::unlink(path);
    }
    if (!build) {
        set_err(err, err_size, "not built yet");
        return nullptr;
    }
    BiosToolchain t;
    if (!probe_toolchain(exe_dir, t)) {
        set_err(err, err_size, "no overlay toolchain beside the executable (or no compiler)");
        return nullptr;
    }
    mkdirs_for(path);
    // build_module has already filled err.
    if (!build_module(t, bios_path, k->stem, path, err, err_size))
        return nullptr;
    // A new module passes the same checks as a cached one. If they refuse it, the file stays, and
    // the next acquire tries it, rejects it and removes it.
    char why[256] = {};
    if (const PsxBiosBackend *b = psx_bios_module_load(exe_dir, path, why, sizeof why))
        return b;
    set_err(err, err_size, "freshly built module rejected: %s", why);
    return nullptr;
}

void psx_bios_module_set_progress(void (*fn)(void *ctx, float fraction, const char *text), void *ctx)
{
    s.progress = fn;
    // Dropped together with the function, so no pointer to the caller's data outlives its
    // callback.
    s.progress_ctx = fn ? ctx : nullptr;
}

void psx_bios_module_set_build_timeout_ms(int timeout_ms)
{
    // Zero or a negative value brings back the default and does not turn the limit off.
    s.timeout_ms = timeout_ms > 0 ? timeout_ms : kDefaultBuildTimeoutMs;
}

// Points at the live buffer: the text changes with the next note, and it is an empty string before
// the first.
const char *psx_bios_module_last_message() { return s.last; }
