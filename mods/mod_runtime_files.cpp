// mod_runtime_files: the mod runtime's file-level tools: the fingerprint of a disc image (a CHD over
// its decoded sectors, anything else over its bytes), the file behind a cue sheet, and the derived
// disc a package's VCDIFF patch makes from the stock image. The decoder is an outside program run
// through the process layer (it dies with the program); its output is checked by size and SHA-256,
// synced and published into mods/cache by one rename, with a stamp (digest, size, modification time)
// that later starts check the image against. A build's temporary is locked while its writer lives,
// so one a killed run left is told from one being written and removed. Committing thread only.
#include "mods/mod_runtime_state.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/cdrom/cue_sheet.h"
#include "devices/cdrom/iso_reader.h"
#include "platform/atomic_file.h"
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

bool lower_hex(const std::string &text, size_t from, size_t count)
{
    if (text.size() < from + count)
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// "<fingerprint>.tmp.<pid>": a build's whole-image temporary.
bool build_temporary_name(const std::string &name)
{
    constexpr size_t kDigits = 64;
    if (!lower_hex(name, 0, kDigits) || name.compare(kDigits, 5, ".tmp.") != 0 || name.size() == kDigits + 5)
        return false;
    return name.find_first_not_of("0123456789", kDigits + 5) == std::string::npos;
}

fs::path stamp_path(const fs::path &cached)
{
    fs::path stamp = cached;
    return stamp.replace_extension(".stamp");
}

int64_t mtime_ns(const struct stat &st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The stamp of a published image: "<sha256> <size> <mtime in ns>".
std::string stamp_text(const std::string &sha256, const struct stat &st)
{
    return sha256 + " " + std::to_string(uint64_t(st.st_size)) + " " + std::to_string(mtime_ns(st)) + "\n";
}

void write_stamp(const fs::path &cached, const std::string &sha256, const struct stat &st)
{
    std::string err;
    if (!host_write_file_atomic(stamp_path(cached), stamp_text(sha256, st), err))
        std::fprintf(stderr, "velmorath: derived disc stamp not written (the image is checked again next "
                             "start): %s\n", err.c_str());
}

// Removes the temporary and closes its descriptor (which releases its lock).
void drop_temporary(const fs::path &temp, int fd)
{
    remove_quietly(temp);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

int remove_stale_derived_temporaries(const fs::path &cache)
{
    DIR *d = ::opendir(cache.c_str());
    if (!d)
        return 0;
    int removed = 0;
    while (const struct dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!build_temporary_name(name))
            continue;
        const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        // A living writer holds its temporary's lock until the image is published or removed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(d);
    if (removed > 0)
        std::printf("velmorath: removed %d derived-disc temporar%s of interrupted builds from %s\n", removed,
                    removed == 1 ? "y" : "ies", cache.c_str());
    return removed;
}

bool cached_disc_matches(const fs::path &cached, const ModResolution::DerivedDisc &disc)
{
    if (!valid_cached_disc(cached, disc))
        return false;
    struct stat st;
    if (::stat(cached.c_str(), &st) != 0)
        return false;
    std::string stamp, err;
    host_remove_stale_temporaries(stamp_path(cached));
    if (host_read_file_bounded(stamp_path(cached), 256, stamp, err) && stamp == stamp_text(disc.output_sha256, st))
        return true;
    // Changed since it was published (or published without a stamp): trusted again only on its digest.
    std::string digest;
    if (!sha256_file(cached, digest, nullptr) || digest != disc.output_sha256) {
        std::printf("velmorath: cached derived disc %s no longer matches its checksum; building it again\n",
                    cached.c_str());
        remove_quietly(stamp_path(cached));
        remove_quietly(cached);
        return false;
    }
    write_stamp(cached, digest, st);
    return true;
}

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
    // -f overwrite, -n no checksum check (the output's SHA-256 is checked here), -D no outside
    // decompression of the inputs, -R no outside recompression of the output (a patch would otherwise
    // make the decoder start gzip or another compressor it names), -d decode, -s source.
    spec.argv = {decoder.string(), "-f", "-n", "-D", "-R", "-d", "-s", source.string(), patch.string(), output.string()};
    // Nothing of ours reaches the decoder: Debian's xdelta3 takes options from XDELTA, and a patch
    // must not be able to change what the command does.
    spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    spec.timeout_ms = xdelta_decode_timeout_ms(output_limit);
    spec.max_output = kDecoderTextLimit;
    spec.end_with_caller = true; // a killed program leaves no decoder writing on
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
    // The decoder writes into this file (it truncates it, keeping the inode); the lock on it tells a
    // later start that its writer still lives.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        s.error = "cannot create derived-disc temporary " + temp.string() + ": " + std::strerror(errno);
        drop_temporary(temp, fd);
        return {};
    }
    std::printf("velmorath: building derived disc for %s...\n", disc.package.c_str());
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, disc.patch, temp, disc.output_size)) {
        drop_temporary(temp, fd);
        return {};
    }
    if (!valid_cached_disc(temp, disc)) {
        drop_temporary(temp, fd);
        s.error = disc.package + ": derived disc has the wrong output size";
        return {};
    }
    std::string digest;
    if (!sha256_file(temp, digest, nullptr) || digest != disc.output_sha256) {
        drop_temporary(temp, fd);
        s.error = disc.package + ": derived disc checksum failed";
        return {};
    }
    // On disk before its name is: a crash after the rename must not leave a published image whose
    // blocks never reached the disk.
    struct stat st;
    if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
        s.error = "cannot sync derived disc " + temp.string() + ": " + std::strerror(errno);
        drop_temporary(temp, fd);
        return {};
    }
    fs::rename(temp, cached, ec);
    if (ec) {
        remove_quietly(cached);
        ec.clear();
        fs::rename(temp, cached, ec);
        if (ec) {
            drop_temporary(temp, fd);
            s.error = "cannot publish derived-disc cache: " + ec.message();
            return {};
        }
    }
    ::close(fd);
    if (const int dfd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    write_stamp(cached, digest, st);
    std::printf("velmorath: cached derived disc %s\n", cached.c_str());
    return cached;
}

} // namespace VelmorathV4

void mod_runtime_set_decoder_timeout_for_tests(int timeout_ms)
{
    VelmorathV4::s_decoder_timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
}
