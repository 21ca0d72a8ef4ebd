// Test support for the picture readers' limits, shared by every module that loads pictures: a PNG
// whose data inflates far past its picture (made with zlib), a file larger than memory (sparse), and
// running a call in a child process to read its peak memory or to bound its address space.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace picturetest {

inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string chunk(const std::string &type, const std::string &data)
{
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

// A 1 x 1 RGBA PNG whose IDAT is a valid zlib stream of `inflated` zero bytes: the picture needs 5.
inline std::string png_inflating_to(uint64_t inflated)
{
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::vector<uint8_t> zeros(size_t(1) << 20, 0), out(size_t(1) << 16);
    std::string idat;
    uint64_t left = inflated;
    int flush = Z_NO_FLUSH;
    do {
        if (z.avail_in == 0 && left > 0) {
            const size_t n = left < zeros.size() ? size_t(left) : zeros.size();
            z.next_in = zeros.data();
            z.avail_in = uInt(n);
            left -= n;
        }
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, flush);
        idat.append(reinterpret_cast<const char *>(out.data()), out.size() - z.avail_out);
    } while (!(flush == Z_FINISH && z.avail_out != 0));
    deflateEnd(&z);
    const std::string ihdr = be32(1) + be32(1) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A file of `size` bytes that starts with a PNG signature and is otherwise a hole (no disk used).
inline void sparse_png(const std::filesystem::path &path, uint64_t size)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write("\x89PNG\r\n\x1a\n", 8);
    }
    std::filesystem::resize_file(path, size);
}

inline uint64_t status_kib(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(std::strlen(key)));
    return 0;
}

struct ChildRun {
    int result = -1;        // what the call returned (0 or 1); -1 when the child died
    uint64_t peak_kib = 0;  // the child's peak resident size
};

// Runs call() in a child process. extra_address_kib > 0 bounds the child's address space to what it
// has plus that much, so a call that reads or reserves far more fails there instead of in the test.
template <class Call>
ChildRun run_in_child(Call call, uint64_t extra_address_kib = 0)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (extra_address_kib > 0) {
            const rlim_t limit = rlim_t(status_kib("VmSize:") + extra_address_kib) * 1024;
            const rlimit r{limit, limit};
            ::setrlimit(RLIMIT_AS, &r);
        }
        ::_exit(call() ? 1 : 0);
    }
    ChildRun run;
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kib = uint64_t(usage.ru_maxrss);
    }
    return run;
}

} // namespace picturetest
