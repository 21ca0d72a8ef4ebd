// ps1_exe: reads PS-X EXE files (the console's executable format: a 2,048-byte header, then the text
// the loader copies to the load address), checks them against the main-RAM map, decodes the optional
// analysis-guard record in the header padding and bounds the analysed text to a configured size.
// Stateless; every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Velmorath {

inline constexpr uint32_t kPs1ExeHeaderBytes = 2048;
// Smallest file the parser accepts: the header plus one instruction word.
inline constexpr uint32_t kPs1ExeMinFileBytes = 2052;
// Size of the main-RAM window a text image must fit in (8 MiB, also the largest t_size accepted).
inline constexpr uint32_t kPs1MainRamWindow = 0x800000;

// The header byte for byte (fields not named here are carried unchanged); accessors read the
// little-endian words this system uses.
struct PS1ExeHeader {
    std::array<uint8_t, kPs1ExeHeaderBytes> bytes{};

    // Little-endian word at offset; offset + 4 must not pass the header's end.
    uint32_t word(uint32_t offset) const
    {
        return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
               (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    }
    void set_word(uint32_t offset, uint32_t value)
    {
        for (uint32_t i = 0; i < 4; i++)
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    uint32_t initial_pc() const { return word(0x10); }    // entry point
    uint32_t initial_gp() const { return word(0x14); }
    uint32_t load_address() const { return word(0x18); }  // t_addr
    uint32_t text_size() const { return word(0x1C); }     // t_size: the bytes after the header
    uint32_t bss_address() const { return word(0x28); }
    uint32_t bss_size() const { return word(0x2C); }      // 0 = no BSS
    uint32_t stack_field() const { return word(0x30); }   // the format's stack address
    uint32_t stack_base() const { return word(0x38); }    // the word game configuration takes as stack base
    void set_text_size(uint32_t size) { set_word(0x1C, size); }
};

// A parsed executable: header, exactly t_size bytes of text, and the guard length (0 = no guard).
struct PS1Executable {
    PS1ExeHeader header;
    std::vector<uint8_t> code;
    uint32_t analysis_guard_bytes = 0;

    // Header checks, then code size against t_size and the BSS placement against the text. False with
    // the reason in err; true with a non-empty err is the header's overlay warning. Changes nothing.
    bool validate(std::string &err) const;
};

class PS1ExeParser {
public:
    // Reads and parses a file. The size is checked before reading, so a huge or tiny file costs no
    // more than its header. Empty with the reason in err on failure; a warning may be left in err.
    static std::optional<PS1Executable> parse_file(const std::filesystem::path &path, std::string &err);
    // Parses a whole file image already in memory; same results as parse_file.
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t> &bytes, std::string &err);
    // Magic, load address, size, load region, entry point and segment checks. True with a non-empty
    // err is a warning (entry point outside the loaded text).
    static bool validate_header(const PS1ExeHeader &header, std::string &err);
};

// Length of the analysis-guard record in the header padding for a text of text_size bytes, or 0 when
// there is none or it is malformed.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader &header, uint32_t text_size);

// Trims (or accepts the canonical page-rounded widening of) the analysed text to text_size. A trim
// cuts t_size and code and clears the guard; a refusal leaves exe unchanged with the reason in err.
bool apply_static_analysis_bound(PS1Executable &exe, uint32_t text_size, std::string &err);

}  // namespace Velmorath
