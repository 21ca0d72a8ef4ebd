// elf2psx: turns a statically linked little-endian MIPS ELF into a PS-X EXE, for guest test programs.
// The loadable segments become one contiguous text image from the lowest load address; the NOBITS
// tail becomes the BSS fields. Pure functions; the elf2psx program is a thin wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Options the ELF cannot carry.
struct Elf2PsxOptions {
    uint32_t stack_addr = 0;  // written to the header's stack field (0x30); 0 lets the loader choose
};

// Largest ELF file accepted; guest programs are far smaller, this only bounds reading.
inline constexpr uint64_t kElf2PsxMaxElfBytes = 64ull * 1024 * 1024;

// Converts an ELF image to PS-X EXE bytes (2,048-byte header plus text padded to 2,048 bytes).
// Malformed or unsuitable input returns false with the reason in err; exe is then untouched.
bool elf2psx_convert(const std::vector<uint8_t> &elf, const Elf2PsxOptions &opts, std::vector<uint8_t> &exe,
                     std::string &err);

// Reads in_path, converts it and writes out_path through a temporary name. Errors name the path.
bool elf2psx_convert_file(const std::string &in_path, const std::string &out_path, const Elf2PsxOptions &opts,
                          std::string &err);
