// disc_boot_file: the boot file a test disc's SYSTEM.CNF names ("BOOT = cdrom:\NAME;1"), read from
// the image, for tests that load a disc program without booting the BIOS.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/cdrom/iso_reader.h"

namespace disctest {

inline bool boot_file_from_disc(const char *cue, std::vector<uint8_t> &exe, std::string &err)
{
    PS1::ISOReader disc;
    if (!disc.Open(cue, err))
        return false;
    char cnf[2048] = {};
    if (disc.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t *>(cnf), sizeof cnf - 1) == 0) {
        err = "no SYSTEM.CNF on the disc";
        return false;
    }
    const char *at = std::strstr(cnf, "cdrom:\\");
    const char *end = at ? std::strchr(at, ';') : nullptr;
    if (!end) {
        err = "SYSTEM.CNF names no boot file";
        return false;
    }
    const std::string name(at + 7, end);
    exe.resize(disc.GetFileSize(name));
    if (exe.empty() || disc.ReadFile(name, exe.data(), exe.size()) != exe.size()) {
        err = name + ": not readable from the disc";
        return false;
    }
    return true;
}

} // namespace disctest
