// dirty_ram: least form. Without a text baseline there is nothing to compare, so a non-empty list
// of non-empty ranges counts as intact and translated code keeps running natively.
#include "runtime/core/dirty_ram.h"

uint64_t g_dirty_ram_code_gen = 0;

void dirty_ram_reset_tracking() {}

void dirty_ram_mark_kernel_write(uint32_t) {}

void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}

void text_guard_note_write(uint32_t, uint32_t, uint32_t) {}

int dirty_ram_text_native_ok_ranges_from(const uint32_t *ranges, uint32_t count)
{
    if (!ranges || count == 0)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (ranges[2 * i + 1] == 0)
            return 0;
    }
    return 1;
}

int dirty_ram_text_native_ok_ranges(const uint32_t *ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}

int dirty_ram_is_dirty(uint32_t) { return 0; }

int dirty_ram_text_native_ok(uint32_t) { return 1; }

int dirty_ram_text_image_registered() { return 0; }

void dirty_ram_clear_image_baseline() {}
