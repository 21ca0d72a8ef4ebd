// overlay_compiler: the background compiler and its code provider "gcc". A run starts the outside
// compile command as a child through the process layer (an argument vector, never a shell; an
// explicit environment; its own process group; a time-out), reads its output lines on a watch
// thread ("PSX_SHARD_PUBLISHED <path>" per finished shard, one "PSX_SHARD_RESULT ok=.. failed=..
// skipped=.."), prepares each announced shard on a prepare thread and hands it to the main thread,
// which registers one per host frame. Failed runs are counted and backed off; a set-up that cannot
// work is reported as degraded with its reason. Main thread, except where an entry says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CodeProviderOps;

// Resolves the compiler tier (overlay_backend_resolve): 1 gcc, 3 tcc.
int32_t code_provider_init(const char *backend, int32_t gcc_toolchain_available);

// The command as the game configuration writes it, split into its words: blanks separate words, a
// double-quoted part is one word (without its quotes). Nothing else is interpreted.
std::vector<std::string> autocompile_split_command(const std::string &text);
// Configures the command (argv[0] a path, or a name looked up on PATH once, here) and its working
// folder (empty: the runtime's). A command whose words add up to more than 8,191 characters is
// refused (autocompile stays unconfigured). A program that cannot be found, or a --recompiler or
// --runtime-include path that does not exist, is reported as degraded; runs are still tried.
// timeout_ms ends a run that takes longer (its whole process group is killed).
void autocompile_configure(const std::vector<std::string> &argv, const std::string &cwd,
                           int timeout_ms = 10 * 60 * 1000);
void autocompile_set_cache_paths(const char *cache_root, const char *captures);
int autocompile_configured();
int autocompile_busy();
// 1 when gcc, cc or clang is on PATH (worked out once).
int autocompile_toolchain_available();
// Starts a run: 1 when started; 0 when unconfigured, busy, backing off or publishing.
int autocompile_request();
// The main thread's step, once per host frame.
void autocompile_poll_main();
// Ends the child and the threads, drops what was not registered.
void autocompile_shutdown();
// The status object ("degraded", ... "output_tail"); the formatted length.
size_t autocompile_status_json(char *buf, size_t size);
// The first degraded reason, or null.
const char *autocompile_degraded_reason();
void autocompile_set_degraded(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Escapes len bytes of src for a JSON string into dst (cut to capacity - 8, always terminated).
void json_escape_into(char *dst, size_t capacity, const char *src, size_t len);
// Back to the unconfigured provider (tests): the run ended, counters and reasons cleared.
void autocompile_reset();
// The back-off after a failed run is measured on now_ms (milliseconds) instead of the monotonic
// clock, so a test decides when it has passed; null restores the monotonic clock (tests).
void autocompile_set_clock_for_test(uint64_t (*now_ms)());
