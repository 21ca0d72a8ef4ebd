// fuzz_support: what the libFuzzer programs of this folder share: a scratch file per process for
// parsers that read from a path, a stop that turns a broken property into a crash report, and the
// word a program gives when its parser accepted the input (the smoke test runs every program over
// its known-good seeds first, and a seed the parser refuses fails it: a program whose parser never
// reaches its input cannot pass).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/test_temp.h"

namespace fuzz {

// A folder this process made under /dev/shm (memory, so a write per input stays cheap), else the
// system's temporary folder; removed when the process exits (a crash leaves it for the finding).
inline const std::filesystem::path &scratch_dir()
{
    std::error_code ec;
    return vmtest::process_temp_dir("velmorath-fuzz-",
                                    std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "");
}

// Replaces scratch_dir()/name by the bytes and returns its path.
inline std::filesystem::path write_scratch(const std::string &name, const uint8_t *data, size_t size)
{
    const std::filesystem::path p = scratch_dir() / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += size_t(n);
    }
    ::close(fd);
    return p;
}

// A property that must hold for every input; a failure aborts so libFuzzer keeps the input.
inline void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

namespace detail {
inline bool s_accepted = false;
} // namespace detail

// The parser accepted the input under test (called once it has, any number of times).
inline void accepted() { detail::s_accepted = true; }

// Runs one input through a program's body. With VM_FUZZ_EXPECT_ACCEPTED set (the smoke test's first
// step, over the seeds in corpus/<program>/good/), an input the parser did not accept stops the
// run, after the line in which libFuzzer names the file it is running.
inline int run_input(int (*one)(const uint8_t *, size_t), const uint8_t *data, size_t size)
{
    static const bool expect = [] {
        const char *v = std::getenv("VM_FUZZ_EXPECT_ACCEPTED");
        return v && *v && std::string(v) != "0";
    }();
    detail::s_accepted = false;
    const int r = one(data, size);
    if (expect && !detail::s_accepted) {
        std::fprintf(stderr, "fuzz: the parser refused a known-good seed (%zu bytes)\n", size);
        std::abort();
    }
    return r;
}

// A blob of len bytes for a snapshot reader: the fuzz bytes as they stand, or XORed over the live
// blob (so the fuzzer reaches the checks behind tags and sizes without a seed of every field).
// Bytes beyond the input are zero, or the live blob's.
inline std::vector<uint8_t> shape_blob(const std::vector<uint8_t> &live, size_t len, const uint8_t *data,
                                       size_t size, bool xor_over_live)
{
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; ++i) {
        const uint8_t base = xor_over_live && i < live.size() ? live[i] : 0;
        out[i] = i < size ? uint8_t(base ^ data[i]) : base;
    }
    return out;
}

// A file a writer just wrote, whole.
inline std::string read_back(const std::filesystem::path &p)
{
    std::string text;
    std::FILE *f = std::fopen(p.c_str(), "rb");
    require(f != nullptr, "a written file opens");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

} // namespace fuzz
