// video_files: video.ini (picture quality and window) and tuning.ini (load acceleration, CD speed,
// idle skipping, render thread) beside the executable: their readers with defaults, their writers
// (each file replaced whole, never half-written), the menu's OPTIMAL/FAITHFUL presets and the
// live load-speed changes. The values live in host_video_state(). Main thread only.
#pragma once

#include <string>

// Reads video.ini at host_video_state().video_ini_path into the display values. A missing file (a
// first start) stores the defaults of first_start_preset, 1 OPTIMAL or 2 FAITHFUL (the first start on
// a software OpenGL), fullscreen either way and enhanced FMV kept, writes them at once and says so;
// an unreadable one reads as empty (every key at its default, the reason on stderr). Logs the outcome
// on stdout.
void load_video_config(int first_start_preset = 1);
// True when video.ini at host_video_state().video_ini_path does not exist (the next load is a first
// start).
bool video_ini_missing();
// Writes video.ini from the display values. False (reported on stderr, old file kept) when it
// cannot be written; true when written or while the path is empty (nothing to do).
bool save_video_ini();
// Stores the values of the menu's preset, 1 OPTIMAL or 2 FAITHFUL, into the display values; the
// caller then writes them with save_video_ini(). Other modes change nothing.
void video_ini_store_preset(int mode);

// Sets the tuning.ini path to the executable's folder (found from /proc/self/exe, else from
// argv0) and reads and applies it.
void load_tuning_config(const char *argv0);
// The same for a given tuning.ini path.
void load_tuning_file(const std::string &path);
// Writes tuning.ini from the tuning values; the result as for save_video_ini().
bool save_tuning_ini();
// The menu's live load-acceleration multiplier (0 off, at most 1024) and CD speed divisor (1..1024).
void perf_apply_fastload(int multiplier);
void perf_apply_cdspeed(int divisor);
