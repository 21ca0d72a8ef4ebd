// bios_module: placeholder until the module builder lands; only the table of known images works.
#include "codeload/bios_module.h"

#include <cstdio>

// CRC-32 of the publicly documented retail images of these models.
static const PsxKnownBiosImage kKnownImages[4] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, 524288u},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, 524288u},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, 524288u},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, 524288u},
};

const PsxKnownBiosImage *psx_known_bios_images(size_t *count)
{
    if (count)
        *count = 4;
    return kKnownImages;
}

int psx_bios_module_load(const char *) { return 0; }

bool psx_bios_module_supported(const char *) { return false; }

const char *psx_bios_module_known_id(uint32_t crc32, uint32_t size)
{
    for (const PsxKnownBiosImage &k : kKnownImages)
        if (k.crc32 == crc32 && k.size == size)
            return k.model;
    return nullptr;
}

bool psx_bios_module_is_cached(const char *, const char *) { return false; }

const PsxBiosBackend *psx_bios_module_acquire(const char *, const char *, bool, char *err, size_t err_size)
{
    if (err && err_size > 0)
        std::snprintf(err, err_size, "%s", "not built yet");
    return nullptr;
}
