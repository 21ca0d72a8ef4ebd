// bios_profile: a BIOS profile, the TOML file that describes one BIOS image for translation (the
// image and its addresses, its digest, the recompiler's inputs and the BIOS-specific tables).
// It describes an image, not a preference, so it carries no [runtime] block. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VelmorathV4 {

// One call-vector table of the BIOS.
struct BiosVectorTable {
    std::uint32_t ram_addr = 0;       // the vector's RAM address
    std::int32_t index_reg = 0;       // register holding the function index
    std::uint32_t table_rom_addr = 0; // the table in the ROM image
    std::int32_t table_count = 0;     // entries
    std::uint32_t table_ram_addr = 0; // the table in RAM; 0 when not given
};

// An address that stands for a dispatch key.
struct BiosAlias {
    std::uint32_t ram_addr = 0;
    std::uint32_t target_key = 0;
};

// A range of ROM code that runs from RAM.
struct BiosAddrCopy {
    std::string name;
    std::uint32_t rom_lo = 0;
    std::uint32_t rom_hi = 0;
    std::uint32_t ram_lo = 0;
    std::uint32_t runtime_base = 0;
    bool dispatch_ram = false; // dispatch keyed by the RAM address ("ram") or the ROM one ("rom")
    bool kernel_bless = false;
};

// A RAM slot the BIOS installs code into.
struct BiosInstallSlot {
    std::uint32_t ram_addr = 0;
    std::uint32_t len = 16;
    std::uint32_t resume = 0; // 0 "jalr", 1 "fallthrough", 2 "none"
};

// A loaded BIOS profile. Addresses are guest addresses as written.
struct BiosProfile {
    std::filesystem::path config_path;  // absolute
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path rom;
    std::uint32_t load_address = 0;
    std::uint32_t entry_pc = 0;
    std::uint32_t text_size = 0;
    std::string image_sha256; // as written
    bool image_redistributable = false;
    std::filesystem::path recompiler_seeds;
    std::filesystem::path recompiler_out_dir;
    bool recompiler_strict = true;
    std::string recompiler_out_stem;
    std::vector<BiosVectorTable> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<BiosAddrCopy> address_copies;
    std::vector<BiosInstallSlot> install_slots;
    std::uint32_t shell_entry_phys = 0;  // non-zero enables the boot skip
    std::uint32_t deliver_event_ret = 0; // non-zero enables the kernel-call HLE tier
};

// Reads the profile at path (absolute or relative to the current directory). Throws
// std::runtime_error with the final message on the first failing check; TOML library errors
// (missing key, wrong kind) pass through unchanged.
BiosProfile load_bios_config(const std::filesystem::path &path);

} // namespace VelmorathV4
