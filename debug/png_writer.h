// png_writer: a small uncompressed PNG encoder (8-bit RGB, stored deflate blocks) for screenshots,
// and a crash-safe save that never leaves a half-written file under the final name. One writer for
// the whole runtime: the software and OpenGL presents and the debug server. Screenshots are confined
// to the screenshots folder. The writers work on any thread; the folder is set at start-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One chunk: big-endian length, the 4-byte type, the data and the CRC-32 of type and data.
void png_chunk(FILE *file, const char *type, const uint8_t *data, uint32_t length);
// Writes a whole PNG of width x height tightly packed R, G, B bytes. 1 when everything was written
// without a stream error; 0 otherwise (also for null arguments or an empty size).
int png_write_rgb(FILE *file, const uint8_t *rgb, uint32_t width, uint32_t height);
// Writes the PNG to a unique temporary file beside path, syncs it, renames it over path and syncs
// the folder. False with err ("<path>: <reason>") on any failure; the temporary file is removed and
// an existing file at path is left as it was.
bool png_save_rgb(const char *path, const uint8_t *rgb, uint32_t width, uint32_t height, std::string &err);

// The folder screenshots are written to: the one set, else "screenshots" in the current folder.
void png_screenshot_folder_set(const char *folder);
std::string png_screenshot_folder();
// A screenshot: path relative to the screenshots folder, or absolute and inside it (the folder is
// created when missing; its parent must exist). Refused with err naming the path when it leaves the
// folder (.., an absolute path elsewhere, a link out of it) or names a link; otherwise as
// png_save_rgb, so a failure leaves no file behind.
bool png_save_screenshot(const char *path, const uint8_t *rgb, uint32_t width, uint32_t height, std::string &err);
