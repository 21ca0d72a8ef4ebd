// The command line: the input split at NUL bytes is argv[1..]; parsing never crashes and leaves
// every chosen value in its documented range.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "fuzz/fuzz_support.h"
#include "snapshots/netplay_config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

static int one_input(const uint8_t *data, size_t size)
{
    std::vector<std::string> words(1, "velmorath");
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += char(data[i]);
        }
    }
    words.push_back(cur);
    if (words.size() > 64)
        return 0;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = int(words.size());
    // The plugin audit is a separate mode that reads folders; only its detection is parsed here.
    if (audit_mode_requested(argc, argv.data()))
        return 0;
    CommandLineOptions o;
    PsxNetplayConfig net{};
    psx_netplay_config_defaults(&net);
    parse_command_line(argc, argv.data(), o, net);
    if (o.problems.empty())
        fuzz::accepted();
    fuzz::require(o.debug_port >= -1 && o.debug_port <= 65535, "debug port in range");
    fuzz::require(o.renderer >= -1 && o.renderer <= 2, "renderer in range");
    fuzz::require(std::memchr(net.bind, 0, sizeof net.bind) && std::memchr(net.peer, 0, sizeof net.peer),
                  "netplay addresses stay terminated inside their fields");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
