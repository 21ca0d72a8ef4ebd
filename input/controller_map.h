// controller_map: the global button map of the host gamepad: for each of 24 named inputs, the bit
// of the PlayStation digital pad word it drives, the host inputs bound to it (input.ini fills
// them) and a second mask (the d-pad bit a left-stick direction also drives), plus the per-GUID
// maps of particular gamepads. Main thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct PsxButtonMap {
    uint16_t mask;               // pad word bit
    const char *name;            // "up", "cross", "ls_left", ...
    std::vector<int32_t> binds;  // bound host inputs
    uint16_t mask2;              // second pad word bit
};

using PsxControllerMap = std::array<PsxButtonMap, 24>;

extern PsxControllerMap controller_map;
extern std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;

// The 24 entries with their masks and no binds.
constexpr PsxControllerMap controller_map_defaults()
{
    return {{
        {0x0010, "up", {}, 0},      {0x0040, "down", {}, 0},     {0x0080, "left", {}, 0},
        {0x0020, "right", {}, 0},   {0x4000, "cross", {}, 0},    {0x2000, "circle", {}, 0},
        {0x8000, "square", {}, 0},  {0x1000, "triangle", {}, 0}, {0x0400, "l1", {}, 0},
        {0x0800, "r1", {}, 0},      {0x0100, "l2", {}, 0},       {0x0200, "r2", {}, 0},
        {0x0002, "l3", {}, 0},      {0x0004, "r3", {}, 0},       {0x0008, "start", {}, 0},
        {0x0001, "select", {}, 0},  {0, "ls_up", {}, 0x0010},    {0, "ls_down", {}, 0x0040},
        {0, "ls_left", {}, 0x0080}, {0, "ls_right", {}, 0x0020}, {0, "rs_up", {}, 0},
        {0, "rs_down", {}, 0},      {0, "rs_left", {}, 0},       {0, "rs_right", {}, 0},
    }};
}
