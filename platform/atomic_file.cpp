// atomic_file: bounded whole-file reads; replacement by temporary file, fsync, rename(2) (or one that
// never replaces), folder fsync; and the clean-up of the temporaries a killed writer left.
#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fs = std::filesystem;

static std::string errno_text(const std::string &what, int saved_errno)
{
    return what + ": " + std::strerror(saved_errno);
}

static bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replacing through a symbolic link keeps the link, as writing through it would.
static fs::path write_target(const fs::path &path)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    const fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

// Puts tmp in place of path: over it, or only where nothing is called path yet. Where the file
// system cannot rename without replacing, a hard link does the same test in one step.
static int put_in_place(const std::string &tmp, const fs::path &path, bool replace)
{
    if (replace)
        return ::rename(tmp.c_str(), path.c_str());
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::link(tmp.c_str(), path.c_str()) != 0)
        return -1;
    ::unlink(tmp.c_str());
    return 0;
}

static void sync_folder_of(const fs::path &path)
{
    // The rename is durable only once the folder's entry is on disk; a failure here leaves the
    // new file in place, so it is not reported.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool host_stage_file(const fs::path &link_or_path, const std::string &text, HostStagedFile &staged, std::string &err)
{
    staged = HostStagedFile{};
    const fs::path path = write_target(link_or_path);
    mode_t mode = 0644;
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 07777;

    // A name of our own in the same folder, so two writers never share a temporary and the
    // rename stays within one file system.
    std::string tmp = path.native() + ".XXXXXX.tmp";
    const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(path.string() + ": cannot create a temporary file", errno);
        return false;
    }
    // mkostemps creates the file 0600; give it the old file's bits (or the usual 0644).
    if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        err = errno_text(tmp, errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        err = errno_text(tmp, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    staged.path = path;
    staged.temp = std::move(tmp);
    staged.mode = mode;
    return true;
}

static bool put_staged(HostStagedFile &staged, bool replace, std::string &err)
{
    if (staged.temp.empty()) {
        err = staged.path.string() + ": nothing staged";
        return false;
    }
    const bool placed = put_in_place(staged.temp, staged.path, replace) == 0;
    if (!placed) {
        err = errno_text(staged.path.string(), errno);
        ::unlink(staged.temp.c_str());
    }
    staged.temp.clear();
    if (placed)
        sync_folder_of(staged.path);
    return placed;
}

bool host_commit_staged(HostStagedFile &staged, std::string &err) { return put_staged(staged, true, err); }

void host_discard_staged(HostStagedFile &staged)
{
    if (!staged.temp.empty())
        ::unlink(staged.temp.c_str());
    staged.temp.clear();
}

static bool write_atomic(const fs::path &link_or_path, const std::string &text, bool replace, std::string &err)
{
    HostStagedFile staged;
    return host_stage_file(link_or_path, text, staged, err) && put_staged(staged, replace, err);
}

bool host_read_file_bounded(const fs::path &path, std::uintmax_t max_bytes, std::string &text, std::string &err)
{
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(shown, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = errno_text(shown, errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = shown + ": not a regular file";
        ::close(fd);
        return false;
    }
    const std::string too_big = shown + ": file is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        err = too_big;
        ::close(fd);
        return false;
    }
    // The size is only a hint: read until end of file, but never past the cap.
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno_text(shown, errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            err = too_big;
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    text = std::move(out);
    return true;
}
bool host_write_file_atomic(const fs::path &link_or_path, const std::string &text, std::string &err)
{
    return write_atomic(link_or_path, text, true, err);
}

bool host_create_file_atomic(const fs::path &link_or_path, const std::string &text, std::string &err)
{
    return write_atomic(link_or_path, text, false, err);
}

// Six letters or digits, as mkostemps puts in place of "XXXXXX".
static std::string temporary_letters()
{
    static const char kSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[6] = {};
    if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != ssize_t(sizeof raw)) {
        // Only uniqueness matters here, and the exclusive creation checks it.
        static std::atomic<unsigned> calls{0};
        const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761ul + ++calls * 40503ul;
        for (int i = 0; i < 6; ++i)
            raw[i] = static_cast<unsigned char>(mix >> (i * 6));
    }
    std::string out(6, 'A');
    for (int i = 0; i < 6; ++i)
        out[size_t(i)] = kSet[raw[i] % (sizeof kSet - 1)];
    return out;
}

// The parts of rel below its folder; false for an absolute path, a ".." or no file name. "." and
// empty parts name nothing and are dropped.
static bool confined_parts(const fs::path &rel, std::vector<std::string> &parts)
{
    if (rel.empty() || rel.native()[0] == '/')
        return false;
    for (const fs::path &part : rel) {
        if (part == "..")
            return false;
        if (part.empty() || part == ".")
            continue;
        parts.push_back(part.string());
    }
    const std::string &text = rel.native();
    // "a/" and "a/." name a folder, not a file.
    return !parts.empty() && text.back() != '/' && rel.filename() != ".";
}

// Opens folder, then each of the first n parts below it from the one before, making the missing
// ones and following no link, so that no name can lead out of the folder whatever was put there.
// The last folder's descriptor, or -1 with err ("<shown>: <reason>").
static int open_confined_folders(const fs::path &folder, const std::vector<std::string> &parts, size_t n,
                                 const std::string &shown, std::string &err)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        err = errno_text(shown + ": the folder " + folder.string() + " cannot be opened", errno);
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (::mkdirat(dfd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            err = errno_text(shown + ": cannot make the folder " + parts[i], errno);
            ::close(dfd);
            return -1;
        }
        const int next = ::openat(dfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(dfd);
        if (next < 0) {
            err = shown + ": " + parts[i] +
                  (saved == ELOOP || saved == ENOTDIR ? " is a link or not a folder (links are not followed here)"
                                                      : std::string(": ") + std::strerror(saved));
            return -1;
        }
        dfd = next;
    }
    return dfd;
}

bool host_make_folder_confined(const fs::path &folder, const fs::path &rel, std::string &err)
{
    const std::string shown = (folder / rel).string();
    std::vector<std::string> parts;
    if (rel.empty() || rel.native()[0] == '/' || !confined_parts(rel / "x", parts)) {
        err = shown + ": not a folder name inside " + folder.string();
        return false;
    }
    const int dfd = open_confined_folders(folder, parts, parts.size() - 1, shown, err);
    if (dfd < 0)
        return false;
    ::close(dfd);
    return true;
}

bool host_write_file_confined(const fs::path &folder, const fs::path &rel, const std::string &text, std::string &err)
{
    const std::string shown = (folder / rel).string();
    std::vector<std::string> parts;
    if (!confined_parts(rel, parts)) {
        err = shown + ": not a file name inside " + folder.string();
        return false;
    }
    int dfd = open_confined_folders(folder, parts, parts.size() - 1, shown, err);
    if (dfd < 0)
        return false;
    const std::string &name = parts.back();
    mode_t mode = 0644;
    struct stat old;
    if (::fstatat(dfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) {
            err = shown + (S_ISLNK(old.st_mode) ? ": is a link (only plain files are replaced here)"
                                                : ": is not a regular file");
            ::close(dfd);
            return false;
        }
        mode = old.st_mode & 07777;
    }
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        tmp = name + "." + temporary_letters() + ".tmp";
        fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        err = errno_text(shown + ": cannot create a temporary file", errno);
        ::close(dfd);
        return false;
    }
    if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        err = errno_text(shown, errno);
        ::close(fd);
        ::unlinkat(dfd, tmp.c_str(), 0);
        ::close(dfd);
        return false;
    }
    const bool closed = ::close(fd) == 0;
    // The rename replaces the name itself: a link put there meanwhile is replaced, never followed.
    if (!closed || ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        err = errno_text(shown, errno);
        ::unlinkat(dfd, tmp.c_str(), 0);
        ::close(dfd);
        return false;
    }
    ::fsync(dfd);
    ::close(dfd);
    return true;
}

// The six characters mkostemps puts in place of "XXXXXX".
static bool temporary_middle(const char *p)
{
    for (int i = 0; i < 6; ++i) {
        const char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

int host_remove_stale_temporaries(const fs::path &link_or_path)
{
    // The writer puts its temporaries beside the link's target, so that is where they are left.
    const fs::path path = write_target(link_or_path);
    const std::string base = path.filename().string();
    if (base.empty())
        return 0;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    int removed = 0;
    const size_t want = base.size() + 1 + 6 + 4;
    while (const struct dirent *e = ::readdir(d)) {
        const char *name = e->d_name;
        if (std::strlen(name) != want || std::strncmp(name, base.c_str(), base.size()) != 0)
            continue;
        const char *tail = name + base.size();
        if (tail[0] != '.' || !temporary_middle(tail + 1) || std::strcmp(tail + 7, ".tmp") != 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(d), name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}
