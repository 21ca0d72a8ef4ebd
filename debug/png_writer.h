// png_writer: a small uncompressed PNG encoder (8-bit RGB, stored deflate blocks) for screenshots,
// and a crash-safe save that never leaves a half-written file under the final name. One writer for
// the whole runtime: the software and OpenGL presents and the debug server (whose pictures go
// inside its output folder: debug_server_write_png). No state; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One chunk: big-endian length, the 4-byte type, the data and the CRC-32 of type and data.
void png_chunk(FILE *file, const char *type, const uint8_t *data, uint32_t length);
// Writes a whole PNG of width x height tightly packed R, G, B bytes. 1 when everything was written
// without a stream error; 0 otherwise (also for null arguments or an empty size).
int png_write_rgb(FILE *file, const uint8_t *rgb, uint32_t width, uint32_t height);
// The whole PNG file in memory; false for null arguments, an empty size or no memory.
bool png_encode_rgb(const uint8_t *rgb, uint32_t width, uint32_t height, std::string &png);
// Writes the PNG to a unique temporary file beside path, syncs it, renames it over path and syncs
// the folder. False with err ("<path>: <reason>") on any failure; the temporary file is removed and
// an existing file at path is left as it was.
bool png_save_rgb(const char *path, const uint8_t *rgb, uint32_t width, uint32_t height, std::string &err);
