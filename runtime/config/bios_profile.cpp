// bios_profile: load_bios_config, in game.toml's style (toml11, parse_hex with field names, paths
// resolved against the project root, the file path leading each message).
#include "runtime/config/bios_profile.h"

#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

#include "runtime/config/bios_rom.h"
#include "runtime/config/config_file.h"
#include "runtime/config/config_toml.h"
#include "runtime/config/game_config.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {

// A BIOS profile is a few hundred lines; anything this large is not one.
static constexpr std::uintmax_t kMaxProfileBytes = 16u << 20;
static constexpr int kMaxProfileNesting = 64;

// Reads the whole text first and parses it second, so a file that cannot be read and a file with
// bad syntax give different messages.
static toml::value read_profile(const fs::path &config_path)
{
    const std::string shown = config_path.string();
    std::string text;
    std::string err;
    if (!cfg_read_file(config_path, kMaxProfileBytes, text, err))
        throw std::runtime_error("toml::parse: file open error -> " + err);
    try {
        return cfg_parse_toml_text(text, shown, kMaxProfileNesting);
    } catch (const toml::syntax_error &e) {
        // syntax_error derives from toml::exception, so this handler must stay ahead of the
        // general one, which would rethrow it without the file path in front.
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, e.what()));
    } catch (const toml::exception &) {
        // Other library errors leave unchanged, as the header promises. Without this handler, one
        // that derives from std::runtime_error would be reported as a syntax error below.
        throw;
    } catch (const std::runtime_error &e) {
        // The nesting guard: the text is no TOML this loader accepts.
        throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, e.what()));
    }
}

// The fallback covers an absent key only; a key that is present still goes through cfg_hex,
// whatever its value. field is the dotted name passed along for messages.
static std::uint32_t optional_hex(const toml::value &table, const char *key, const char *field, std::uint32_t fallback)
{
    return table.contains(key) ? cfg_hex(table, key, field) : fallback;
}

// Fills the identity, image and address fields. It needs p.project_root to be set already, and it
// must run before read_recompiler, which may replace the output stem chosen here.
static void read_program(const toml::value &doc, const std::string &shown, BiosProfile &p)
{
    // [program] first, then [game]: the opposite of game.toml's preference.
    const char *table_name = doc.contains("program") ? "program" : (doc.contains("game") ? "game" : nullptr);
    if (!table_name)
        throw std::runtime_error(fmt::format("{}: missing [program] (or [game]) block", shown));
    const toml::value &prog = toml::find(doc, table_name);
    p.name = toml::find<std::string>(prog, "name");
    if (prog.contains("id"))
        p.id = toml::find<std::string>(prog, "id");
    // rom wins when both keys are present, and exe is then not read at all.
    std::string rom_text;
    if (prog.contains("rom"))
        rom_text = toml::find<std::string>(prog, "rom");
    else if (prog.contains("exe"))
        rom_text = toml::find<std::string>(prog, "exe");
    else
        throw std::runtime_error(fmt::format("{}: [program] missing 'rom' or 'exe' field", shown));
    // The path is made absolute against the project root first, then resolve_bios_rom may swap it
    // for a matching image beside it. When nothing matches, the path stays as it was and no error
    // is raised here, so p.rom may name a file that does not exist.
    p.rom = resolve_bios_rom(host_resolve(p.project_root, rom_text));
    p.load_address = cfg_hex(prog, "load_address", "program.load_address");
    // load_address has to be read before this line, since it is the default entry point.
    p.entry_pc = optional_hex(prog, "entry_pc", "program.entry_pc", p.load_address);
    p.text_size = cfg_hex(prog, "text_size", "program.text_size");
    // Derived from the text in the profile, not from p.rom, so the output name does not depend on
    // which image was found. "bios/SCPH-1001.bin" may resolve to "bios/scph-1001.rom", yet the
    // stem still comes from "SCPH-1001.bin".
    p.recompiler_out_stem = derive_out_stem(fs::path(rom_text).filename().string());

    // The image table is optional; without it the digest stays empty and redistributable stays
    // false.
    if (!prog.contains("image"))
        return;
    const toml::value &image = toml::find(prog, "image");
    if (image.contains("sha256"))
        p.image_sha256 = toml::find<std::string>(image, "sha256");
    if (image.contains("redistributable"))
        p.image_redistributable = toml::find<bool>(image, "redistributable");
}

// The index lives in one of the 32 general registers, and a table of 4-byte entries cannot be
// larger than the 512 KiB ROM it sits in.
static constexpr std::int64_t kGuestRegisters = 32;
// 524288 bytes / 4 = 131072 entries.
static constexpr std::int64_t kMaxVectorEntries = (512 * 1024) / 4;

// The integer at entry.key (whole, not its low bits), refused outside lo..hi.
static std::int32_t bounded(const toml::value &entry, const char *key, std::int64_t lo, std::int64_t hi,
                            const std::string &shown)
{
    // Read at 64 bits and checked before narrowing. Cut to 32 bits first, 4294967297 would become
    // 1 and pass as a valid register or count.
    const std::int64_t v = toml::find<std::int64_t>(entry, key);
    if (v < lo || v > hi)
        throw std::runtime_error(fmt::format("{}: bios_vectors.{} must be {}..{}: {}", shown, key, lo, hi, v));
    return static_cast<std::int32_t>(v);
}

// Both arrays are optional. Entries are appended in file order, and duplicates are kept.
static void read_vectors_and_aliases(const toml::value &rec, const std::string &shown, BiosProfile &p)
{
    if (rec.contains("bios_vectors")) {
        for (const toml::value &e : toml::find(rec, "bios_vectors").as_array()) {
            BiosVectorTable v;
            v.ram_addr = cfg_hex(e, "ram_addr", "bios_vectors.ram_addr");
            v.index_reg = bounded(e, "index_reg", 0, kGuestRegisters - 1, shown);
            v.table_rom_addr = cfg_hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
            v.table_count = bounded(e, "table_count", 1, kMaxVectorEntries, shown);
            // 0 stands for "not given", so a profile that writes 0 here reads the same as one that
            // leaves the key out.
            v.table_ram_addr = optional_hex(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
            p.bios_vectors.push_back(v);
        }
    }
    if (rec.contains("bios_aliases")) {
        for (const toml::value &e : toml::find(rec, "bios_aliases").as_array()) {
            BiosAlias a;
            a.ram_addr = cfg_hex(e, "ram_addr", "bios_aliases.ram_addr");
            a.target_key = cfg_hex(e, "target_key", "bios_aliases.target_key");
            p.bios_aliases.push_back(a);
        }
    }
}

// Checks the mask first and reads the copies second, so a profile that states only a mask still
// has it checked. The mask drops the top three address bits: 0xBFC00000 becomes 0x1FC00000.
static void read_address_model(const toml::value &rec, const std::string &shown, BiosProfile &p)
{
    if (!rec.contains("address_model"))
        return;
    const toml::value &model = toml::find(rec, "address_model");
    // The only mask a profile may state; it is implied everywhere, so nothing is stored.
    if (model.contains("normalize_mask") &&
        cfg_hex(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
        throw std::runtime_error(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", shown));
    if (!model.contains("copy"))
        return;
    for (const toml::value &e : toml::find(model, "copy").as_array()) {
        BiosAddrCopy c;
        c.name = toml::find<std::string>(e, "name");
        c.rom_lo = cfg_hex(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = cfg_hex(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = cfg_hex(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = cfg_hex(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string key = toml::find<std::string>(e, "dispatch_key");
        // The comparison is exact, so "RAM" is refused. Once past it the key can only be "ram" or
        // "rom", which is why the single test below is enough to set the flag.
        if (key != "ram" && key != "rom")
            throw std::runtime_error(fmt::format(
                "{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", shown, c.name, key));
        c.dispatch_ram = key == "ram";
        if (e.contains("kernel_bless"))
            c.kernel_bless = toml::find<bool>(e, "kernel_bless");
        p.address_copies.push_back(c);
    }
}

static void read_install_slots(const toml::value &rec, const std::string &shown, BiosProfile &p)
{
    if (!rec.contains("install_slots"))
        return;
    for (const toml::value &e : toml::find(rec, "install_slots").as_array()) {
        BiosInstallSlot s;
        s.ram_addr = cfg_hex(e, "ram_addr", "install_slots.ram_addr");
        // The fallback repeats the default in BiosInstallSlot; the two should change together.
        s.len = optional_hex(e, "len", "install_slots.len", 16);
        // An absent resume means "jalr". The numbers stored below are the coding documented on
        // BiosInstallSlot::resume, so a new mode needs a new number in both places.
        const std::string resume = e.contains("resume") ? toml::find<std::string>(e, "resume") : "jalr";
        if (resume == "jalr")
            s.resume = 0;
        else if (resume == "fallthrough")
            s.resume = 1;
        else if (resume == "none")
            s.resume = 2;
        else
            throw std::runtime_error(fmt::format(
                "{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", got '{}'", shown,
                s.ram_addr, resume));
        p.install_slots.push_back(s);
    }
}

// Runs after read_program. The block and its seeds field are required; the rest has defaults, such
// as "generated" under the project root for out_dir.
static void read_recompiler(const toml::value &doc, const std::string &shown, BiosProfile &p)
{
    if (!doc.contains("recompiler"))
        throw std::runtime_error(fmt::format("{}: missing [recompiler] block", shown));
    const toml::value &rec = toml::find(doc, "recompiler");
    if (!rec.contains("seeds"))
        throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", shown));
    p.recompiler_seeds = host_resolve(p.project_root, toml::find<std::string>(rec, "seeds"));
    const std::string out_dir = rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated";
    p.recompiler_out_dir = host_resolve(p.project_root, out_dir);
    if (rec.contains("strict"))
        p.recompiler_strict = toml::find<bool>(rec, "strict");
    // Replaces the stem read_program derived from the ROM name; without the key that derived stem
    // stands.
    if (rec.contains("out_stem"))
        p.recompiler_out_stem = toml::find<std::string>(rec, "out_stem");

    read_vectors_and_aliases(rec, shown, p);
    read_address_model(rec, shown, p);
    read_install_slots(rec, shown, p);

    // Both exports default to 0, which leaves the boot skip and the kernel-call tier off, whether
    // the whole table or just one key is absent.
    if (!rec.contains("runtime_exports"))
        return;
    const toml::value &exports = toml::find(rec, "runtime_exports");
    p.shell_entry_phys = optional_hex(exports, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    p.deliver_event_ret = optional_hex(exports, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
}

// The order matters: the absolute path leads the messages, the project root anchors relative
// paths, and the program block supplies defaults to the recompiler block. The profile is built in
// a local, so a throw hands the caller nothing half filled.
BiosProfile load_bios_config(const fs::path &path)
{
    BiosProfile p;
    p.config_path = host_resolve(fs::path(), path);
    const std::string shown = p.config_path.string();
    std::error_code ec;
    // The error_code overload keeps a failed status call from throwing, so a missing file gets
    // this message before the root search and the read.
    if (!fs::exists(fs::status(p.config_path, ec)))
        throw std::runtime_error(fmt::format("config file not found: {}", shown));
    p.project_root = find_project_root(p.config_path);

    const toml::value doc = read_profile(p.config_path);
    // doc is const, so find returns a reference into it and the pointer stays valid while doc
    // lives. The is_table test comes first because contains needs a table.
    const toml::value *runtime = doc.is_table() && doc.contains("runtime") ? &toml::find(doc, "runtime") : nullptr;
    // Only a table is refused; a plain key named runtime passes. This comes before the block
    // readers, so a settings file given by mistake gets this explanation and not a missing-field
    // error.
    if (runtime && runtime->is_table())
        throw std::runtime_error(fmt::format(
            "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
            "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
            "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
            "kernel-call HLE tier.)",
            shown));
    read_program(doc, shown, p);
    read_recompiler(doc, shown, p);
    return p;
}

} // namespace VelmorathV4
