// bios_choice: the image file must be present even for a linked backend, because guest memory is
// loaded from it; identification is by size and CRC-32 only.
#include "app/bios_choice.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "app/launch_notices.h"
#include "app/runtime_paths.h"
#include "app/startup_state.h"
#include "codeload/bios_module.h"
#include "platform/host_paths.h"
#include "runtime/config/bios_rom.h"
#include "runtime/core/bios_backend.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

// Where a build with its own BIOS keeps the image, relative to the executable.
static const char *const s_bundled_bios_rel = "bios/openbios.bin";
// The executable folder, recorded at the start of the BIOS step for the module builder.
static std::string s_bios_exe_dir;

// The reference is to the static itself, so its text changes when the BIOS step runs again or the
// reset clears it; copy it to keep a value.
const std::string &bios_exe_dir()
{
    return s_bios_exe_dir;
}

void bios_choice_reset()
{
    // An empty folder also switches off the native module route, since validate_bios_for_launch
    // and accepted_image_list both test for it first.
    s_bios_exe_dir.clear();
}

// The steps run from the most literal reading of spec to the widest search, and the first hit
// wins. Callers must still test that the result exists, because the last fallback is spec itself.
fs::path resolve_bios_path(const char *spec, const char *argv0)
{
    if (!spec || !*spec)
        return {};
    const fs::path p(spec);
    if (host_path_exists(p))
        return host_absolute_or_self(p);
    // An unchanged return means that no match was found, so the comparison with the input is the
    // success test here and in the climb below.
    const fs::path r = VelmorathV4::resolve_bios_rom(p);
    if (r != p)
        return host_absolute_or_self(r);
    // An absolute path stops here: joining it to a folder yields the same path again, so the
    // searches below could find nothing new.
    if (VelmorathV4::host_path_is_absolute(p))
        return p;
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    // find_upward yields the folder and not the file, hence the join with p on return.
    if (const fs::path d = find_upward(exe_dir, p); !d.empty())
        return d / p;
    // The climb starts from an absolute folder where possible, because parent_path of a bare
    // relative name is empty and would end the walk after one step.
    for (fs::path f = host_absolute_or_self(exe_dir);;) {
        const fs::path c = VelmorathV4::resolve_bios_rom(f / p);
        if (c != f / p && host_path_exists(c))
            return c;
        const fs::path parent = f.parent_path();
        // The parent of a root folder is the root itself, so without the second test the loop
        // would never end.
        if (parent.empty() || parent == f)
            break;
        f = parent;
    }
    const fs::path alt = fs::path("velmorath-v4") / p;
    if (const fs::path d = find_upward(exe_dir, alt); !d.empty())
        return d / alt;
    return p;
}

const PsxBiosBackend *bios_backend_for_file(const fs::path &path, uint32_t *crc_out, uint64_t *size_out)
{
    // Opening at the end lets tellg give the size without reading anything.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return nullptr;
    // tellg reports failure as -1, which the cast below would turn into an enormous size.
    const std::streamoff end = in.tellg();
    if (end < 0)
        return nullptr;
    const uint64_t size = static_cast<uint64_t>(end);
    // Stored before the later checks, so a caller can still report the size when reading stops
    // early; crc_out is written only after a complete read.
    if (size_out)
        *size_out = size;
    if (size == 0)
        return nullptr;
    // Streamed, so a huge file picked by mistake costs no huge allocation.
    in.seekg(0);
    // The running value starts with all bits set, is carried from block to block and is inverted
    // once after the last one. A 512 KB image takes 8 blocks of 65536 bytes.
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t done = 0;
    std::vector<uint8_t> buf(65536);
    while (done < size) {
        in.read(reinterpret_cast<char *>(buf.data()), static_cast<std::streamsize>(buf.size()));
        // The last block is usually short and sets the stream's fail state, so the byte count
        // decides and not the state: 70000 bytes arrive as 65536 and then 4464.
        const std::streamsize n = in.gcount();
        if (n <= 0)
            break;
        crc = crc32_update(crc, buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    // A file that shrank or grew while being read gives a different total, and its CRC would not
    // belong to the size measured above.
    if (done != size)
        return nullptr;
    crc = ~crc;
    if (crc_out)
        *crc_out = crc;
    const PsxBiosBackend *const *reg = psx_bios_registry();
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend *b = reg[i];
        // Registry slots and their image records may be null, so both are tested before the
        // comparison.
        if (b && b->image && b->image->size == size && b->image->crc32 == crc)
            return b;
    }
    return nullptr;
}

// The images bios_accepted_images names, empty when there are none.
static std::string accepted_image_list()
{
    std::string text;
    const PsxBiosBackend *const *reg = psx_bios_registry();
    for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) {
        const PsxBiosBackend *b = reg[i];
        // Bundled images are left out because the list tells the player which files to supply.
        if (!b || !b->image || b->image->bundled)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(b->image->image_id ? b->image->image_id : "?") + " (" +
                std::to_string(b->image->size / 1024) + " KB)";
    }
    // Images that need a module are offered only where one can be built, the same condition
    // validate_bios_for_launch applies.
    if (!s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str())) {
        size_t n = 0;
        const PsxKnownBiosImage *known = psx_known_bios_images(&n);
        for (size_t i = 0; i < n; ++i) {
            // Keeps a model already named by a linked backend from being listed a second time as
            // one to be built.
            if (text.find(known[i].model) != std::string::npos)
                continue;
            if (!text.empty())
                text += ", ";
            text += std::string(known[i].model) + " (" + std::to_string(known[i].size / 1024) +
                    " KB, built on first use)";
        }
    }
    return text;
}

std::string bios_accepted_images()
{
    const std::string text = accepted_image_list();
    return text.empty() ? "(this build ships its own BIOS)" : text;
}

// Runs more than once per launch: the BIOS step calls it while choosing, and startup_boot calls it
// again after its boot resets. The module route depends on the folder choose_bios_for_launch
// records, so that step has to come first.
bool validate_bios_for_launch(const fs::path &path, const std::string &then)
{
    const std::string after = then.empty() ? std::string() : "\n\n" + then;
    // Without something to run instead the start fails here, and a signal during the box keeps that.
    const int ended = then.empty() ? 1 : 0;
    // Both start at zero, so a file that cannot be opened is reported as 0 bytes with CRC
    // 00000000.
    uint32_t crc = 0;
    uint64_t size = 0;
    if (const PsxBiosBackend *b = bios_backend_for_file(path, &crc, &size))
        return psx_bios_activate(b) != 0;
    const char *model = nullptr;
    // The size limit must be tested before the narrowing cast: a file of 4 GB plus 512 KB would
    // otherwise pass as 512 KB. model is set only when every earlier test holds.
    if (!s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str()) &&
        size <= 0xFFFFFFFFu && (model = psx_bios_module_known_id(crc, static_cast<uint32_t>(size))) != nullptr) {
        // Only a first build is slow enough to announce; a cached module goes straight to the
        // acquire call.
        if (!psx_bios_module_is_cached(path.c_str(), s_bios_exe_dir.c_str()))
            launcher_notice("Preparing your BIOS",
                            std::string(model) +
                                " is not part of this build, so it will be compiled from your own image now. This "
                                "happens once and can take a minute; the game starts when it finishes.",
                            NoticeKind::information);
        // Zeroed so that the failure text below is a valid string even if nothing is written to
        // it.
        char err[256] = {};
        if (const PsxBiosBackend *m = psx_bios_module_acquire(path.c_str(), s_bios_exe_dir.c_str(), true, err, sizeof err))
            return psx_bios_activate(m) != 0;
        launcher_failure("BIOS Not Prepared",
                         std::string("Could not build a backend for this BIOS: ") + err +
                             "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                             "OpenBIOS." +
                             after,
                         ended);
        return false;
    }
    // Said to the player: which file, why it cannot run the game, and (after) what runs instead.
    const std::string images = accepted_image_list();
    const std::string made_for =
        images.empty() ? std::string("the BIOS it comes with") : "these BIOS images only: " + images;
    // snprintf cuts the text at 511 characters, for instance with a very long path; after is
    // joined outside the buffer and so stays whole.
    char text[512];
    std::snprintf(text, sizeof text,
                  "That BIOS (%llu bytes, CRC32 %08X) is not one this game can run on:\n%s\n\nThe game's code was "
                  "made for %s, and on any other BIOS it would crash.",
                  static_cast<unsigned long long>(size), crc, path.c_str(), made_for.c_str());
    launcher_failure("BIOS Mismatch", text + after, ended);
    return false;
}

static const std::vector<FileFilter> kBiosFilter = {
    {"PlayStation BIOS (*.bin)", "*.bin"},
    {"All Files (*.*)", "*.*"},
};

// Asks for a BIOS file until one validates (remembered in bios.cfg) or the player cancels.
static fs::path ask_player_for_bios(const char *argv0)
{
    const std::string accepted = bios_accepted_images();
    const std::string g = startup_picker_game_name();
    const char *dash = " \xE2\x80\x94 ";
    launcher_notice(g + dash + "PlayStation BIOS needed",
                    g + " requires a PlayStation BIOS.\n\nStep 1 of 2" + dash +
                        "PlayStation BIOS\n\nIn the next window, select your PlayStation BIOS dump. This build "
                        "requires the exact image it was compiled from: " +
                        accepted +
                        ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
                        "legally obtain it.\n\n(This is NOT the game disc" + dash + "that is asked for next.)",
                    NoticeKind::information);
    const std::string title = g + dash + "Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    // A refused file has already produced its notice, so the loop simply opens the dialog again.
    for (;;) {
        fs::path chosen;
        if (!pick_runtime_file(title, kBiosFilter, chosen, "--bios"))
            return {};
        if (validate_bios_for_launch(chosen)) {
            // Written only after validation, so a refused choice never replaces the remembered
            // one.
            write_cached_path(argv0, "bios.cfg", chosen);
            return chosen;
        }
    }
}

// The built-in image beside the executable, activated; empty after the "Bundled BIOS Missing" notice.
static fs::path use_bundled_bios(const char *argv0)
{
    // The caller must have checked that a bundled backend exists, because the pointer comparison
    // below would also hold between two nulls.
    const PsxBiosBackend *bundled = psx_bios_bundled();
    const fs::path b = resolve_bios_path(s_bundled_bios_rel, argv0);
    // The file has to match the bundled backend itself, not just some registered one. Activation
    // comes last, so nothing is activated for a missing or different file.
    if (!b.empty() && host_path_exists(b) && bios_backend_for_file(b, nullptr, nullptr) == bundled &&
        psx_bios_activate(bundled))
        return b;
    const char *name = bundled && bundled->image && bundled->image->image_id ? bundled->image->image_id : "?";
    launcher_failure("Bundled BIOS Missing",
                     std::string("This build ships its own BIOS (") + name +
                         "), but the bundled image is missing or does not match.\n\nExpected next to the "
                         "executable:\n" +
                         s_bundled_bios_rel + "\n\nReinstall or rebuild.",
                     1);
    return {};
}

fs::path choose_bios_for_launch(bool bios_given, const std::string &explicit_path, const char *argv0)
{
    const bool openbios_ok = s_openbios_allowed && psx_bios_bundled() != nullptr;
    // Recorded before any validation or listing, since both read it to decide whether a module can
    // be built.
    s_bios_exe_dir = exe_dir_from_argv(argv0).string();

    // A BIOS the player named (or chose earlier, bios.cfg) is looked at even when only the built-in
    // image could run: replacing it without a word would hide a typo or a wrong file.
    fs::path chosen;
    const char *source = nullptr;
    // With bios_given set but an empty path, the choice falls through to bios.cfg. Only a named
    // path goes through the search; the remembered one is used as it was stored.
    if (bios_given && !explicit_path.empty()) {
        chosen = resolve_bios_path(explicit_path.c_str(), argv0);
        source = "The BIOS named for this run";
    } else if (fs::path c = read_cached_path(argv0, "bios.cfg"); !c.empty()) {
        chosen = c;
        source = "The BIOS remembered in bios.cfg";
    }
    // An empty text also tells the notices that nothing runs instead, which makes their end status
    // 1 rather than 0.
    const std::string then = openbios_ok ? "Starting on the bundled BIOS instead." : std::string();
    bool refused = false;
    if (!chosen.empty()) {
        if (!host_path_exists(chosen)) {
            // Not refused: without the built-in image the player is still asked for one.
            launcher_failure("BIOS Not Found",
                             std::string(source) + " does not exist:\n" + chosen.string() +
                                 (then.empty() ? std::string() : "\n\n" + then),
                             then.empty() ? 1 : 0);
        } else if (validate_bios_for_launch(chosen, then)) {
            return chosen;
        } else {
            // Keeps the file dialog from opening after a refusal whose notice already ended the
            // start; with a bundled BIOS allowed, that one is still tried.
            refused = true;
        }
    }
    fs::path result;
    if (openbios_ok)
        result = use_bundled_bios(argv0);
    else if (!refused)
        result = ask_player_for_bios(argv0);
    // Reached empty after a cancelled dialog, a refusal with no bundled BIOS to use, or a bundled
    // image that did not match.
    if (result.empty()) {
        std::fprintf(stderr, "velmorath: no BIOS selected; exiting.\n");
        std::fflush(stderr);
    }
    return result;
}
