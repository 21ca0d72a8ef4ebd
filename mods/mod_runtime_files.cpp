// mod_runtime_files: the mod runtime's file-level tools: the fingerprint of a disc image (a CHD over
// its decoded sectors, anything else over its bytes), the file behind a cue sheet, and the derived
// disc a package's VCDIFF patch makes from the stock image. The decoder is an outside program run
// through the process layer; its output is checked by size and SHA-256 before it is published into
// mods/cache by one rename. Committing thread only.
#include "mods/mod_runtime_state.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/iso_reader.h"
#include "platform/process.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace VelmorathV4 {
namespace {

int s_decoder_timeout_ms = 0; // 0: the size-based time-out

// Debian's xdelta3 package installs here; a decoder is never looked for on PATH.
constexpr const char *kDebianDecoder = "/usr/bin/xdelta3";
// What the decoder may say on each stream: enough for its messages, bounded whatever it writes.
constexpr size_t kDecoderTextLimit = 64 * 1024;

bool fail(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
    return false;
}

void remove_quietly(const fs::path &path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

uint64_t file_size_or_zero(const fs::path &path)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

} // namespace

std::string lowercase_extension(const fs::path &path)
{
    std::string ext = path.extension().string();
    for (char &c : ext)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return ext;
}

std::string hex_digest(const uint8_t digest[32])
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

bool sha256_file(const fs::path &image, std::string &digest, std::string *error)
{
    digest.clear();
    if (image.empty())
        return true;
    const DiscPathResolution resolved = resolve_disc_path(image);
    uint8_t out[32];
    if (lowercase_extension(resolved.mount_path) == ".chd") {
        PS1::ISOReader reader;
        std::string why;
        if (!reader.Open(resolved.mount_path.string(), why))
            return fail(error, "cannot decode image fingerprint: " + resolved.mount_path.string());
        PsxSha256Ctx ctx;
        psx_sha256_init(&ctx);
        uint8_t sector[PS1::kRawSectorBytes];
        const uint32_t count = reader.GetSectorCount();
        for (uint32_t lba = 0; lba < count; ++lba) {
            if (!reader.ReadRawSector(lba, sector))
                return fail(error, "cannot finish decoding image fingerprint: " + resolved.mount_path.string());
            psx_sha256_update(&ctx, sector, sizeof sector);
        }
        psx_sha256_final(&ctx, out);
    } else {
        const int rc = psx_sha256_file(resolved.data_path.c_str(), out);
        if (rc == PSX_SHA256_FILE_OPEN_FAILED)
            return fail(error, "cannot fingerprint image: " + resolved.data_path.string());
        if (rc != PSX_SHA256_FILE_OK)
            return fail(error, "cannot finish fingerprinting image: " + resolved.data_path.string());
    }
    digest = hex_digest(out);
    return true;
}

fs::path raw_image_path()
{
    RuntimeMods &s = state();
    if (lowercase_extension(s.disc_path) != ".cue")
        return s.disc_path;
    std::ifstream in(s.disc_path, std::ios::binary);
    if (!in) {
        s.error = "cannot open disc CUE: " + s.disc_path.string();
        return {};
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.size() - at <= 4)
            continue;
        std::string keyword = line.substr(at, 4);
        for (char &c : keyword)
            c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        if (keyword != "FILE")
            continue;
        at = line.find_first_not_of(" \t", at + 4);
        if (at == std::string::npos)
            continue;
        std::string name;
        if (line[at] == '"') {
            const size_t close = line.find('"', at + 1);
            if (close == std::string::npos)
                continue; // no closing quote: not a usable FILE line
            name = line.substr(at + 1, close - at - 1);
        } else {
            const size_t end = line.find_first_of(" \t", at);
            name = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        const fs::path file(name);
        return (file.is_absolute() ? file : s.disc_path.parent_path() / file).lexically_normal();
    }
    s.error = "disc CUE has no source file: " + s.disc_path.string();
    return {};
}

bool valid_cached_disc(const fs::path &file, const ModResolution::DerivedDisc &disc)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || ec)
        return false;
    const uintmax_t size = fs::file_size(file, ec);
    return !ec && uint64_t(size) == disc.output_size;
}

int xdelta_decode_timeout_ms(uint64_t output_size)
{
    if (s_decoder_timeout_ms > 0)
        return s_decoder_timeout_ms;
    const uint64_t seconds = 60 + output_size / (1u << 20);
    return int(std::min<uint64_t>(seconds, 24 * 3600) * 1000);
}

fs::path xdelta_decoder_path()
{
    const char *chosen = std::getenv("VELMORATH_XDELTA3");
    if (chosen && *chosen)
        return fs::path(chosen);
    const fs::path beside = state().manager.root.parent_path() / "xdelta3";
    std::error_code ec;
    if (fs::is_regular_file(beside, ec))
        return beside;
    return fs::path(kDebianDecoder);
}

bool run_xdelta_decode(const fs::path &decoder, const fs::path &source, const fs::path &patch, const fs::path &output,
                       uint64_t output_limit)
{
    RuntimeMods &s = state();
    HostProcessSpec spec;
    // -f overwrite, -n no checksum check (the output's SHA-256 is checked here), -d decode, -s source.
    spec.argv = {decoder.string(), "-f", "-n", "-d", "-s", source.string(), patch.string(), output.string()};
    // Nothing of ours reaches the decoder: Debian's xdelta3 takes options from XDELTA, and a patch
    // must not be able to change what the command does.
    spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    spec.timeout_ms = xdelta_decode_timeout_ms(output_limit);
    spec.max_output = kDecoderTextLimit;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    spec.cancel = &cancel;
    // A patch may describe far more output than the disc it claims to make: the decoder is stopped
    // once its file grows past that size, before it can fill the disk.
    std::thread watch([&] {
        while (!done.load()) {
            if (file_size_or_zero(output) > output_limit) {
                cancel.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    HostProcessResult result;
    std::string why;
    const bool started = host_process_run(spec, result, why);
    done.store(true);
    watch.join();
    if (!started) {
        s.error = "cannot start trusted xdelta3 decoder (" + why + ")";
        return false;
    }
    if (result.cancelled) {
        s.error = "trusted xdelta3 decoder wrote more than the derived disc's size";
        return false;
    }
    if (result.timed_out) {
        s.error = "trusted xdelta3 decoder did not finish within " + std::to_string(spec.timeout_ms / 1000) + " s";
        return false;
    }
    if (result.signal != 0) {
        s.error = "trusted xdelta3 decoder was ended by signal " + std::to_string(result.signal);
        return false;
    }
    if (result.exit_code != 0) {
        s.error = "trusted xdelta3 decoder failed with exit code " + std::to_string(unsigned(result.exit_code));
        return false;
    }
    return true;
}

fs::path build_derived_disc(const ModResolution::DerivedDisc &disc, const std::string &fingerprint)
{
    RuntimeMods &s = state();
    const fs::path decoder = xdelta_decoder_path();
    std::error_code ec;
    if (!fs::is_regular_file(decoder, ec)) {
        s.error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
        return {};
    }
    const fs::path source = raw_image_path();
    if (source.empty())
        return {};
    const fs::path cache = s.manager.root / "cache";
    const fs::path temp = cache / (fingerprint + ".tmp." + std::to_string(::getpid()));
    const fs::path cached = cache / (fingerprint + ".bin");
    remove_quietly(temp);
    std::printf("velmorath: building derived disc for %s...\n", disc.package.c_str());
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, disc.patch, temp, disc.output_size)) {
        remove_quietly(temp);
        return {};
    }
    if (!valid_cached_disc(temp, disc)) {
        remove_quietly(temp);
        s.error = disc.package + ": derived disc has the wrong output size";
        return {};
    }
    std::string digest;
    if (!sha256_file(temp, digest, nullptr) || digest != disc.output_sha256) {
        remove_quietly(temp);
        s.error = disc.package + ": derived disc checksum failed";
        return {};
    }
    fs::rename(temp, cached, ec);
    if (ec) {
        remove_quietly(cached);
        ec.clear();
        fs::rename(temp, cached, ec);
        if (ec) {
            remove_quietly(temp);
            s.error = "cannot publish derived-disc cache: " + ec.message();
            return {};
        }
    }
    std::printf("velmorath: cached derived disc %s\n", cached.c_str());
    return cached;
}

} // namespace VelmorathV4

void mod_runtime_set_decoder_timeout_for_tests(int timeout_ms)
{
    VelmorathV4::s_decoder_timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
}
