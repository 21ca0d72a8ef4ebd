// overlay_image: opening shard images and cache files. Only files the runtime placed in its own
// cache are used: the path is walked from the canonical cache root one folder at a time without
// following a symbolic link, every folder and the file must belong to this user and be writable by
// no one else, and the bytes read through that one descriptor are copied into a sealed in-memory
// file that the system loader maps, so what was checked is what runs. Any thread (the warm and
// publish threads open images too); the canonical root is set once at start-up.
#include "codeload/overlay_internal.h"
#include "codeload/codeload_text.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ovl {

namespace {

using codeload_text::set_err;

constexpr size_t kImageMaxBytes = 256u << 20;

// This user's, and writable by nobody else: anything another account could have put or changed.
bool owned_and_private(const struct stat &st, const char *path, char *err, size_t size)
{
    if (st.st_uid != geteuid()) {
        set_err(err, size, "%s: owned by uid %u, not by this runtime's user", path, unsigned(st.st_uid));
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        set_err(err, size, "%s: writable by group or others (mode %03o)", path, unsigned(st.st_mode & 0777));
        return false;
    }
    return true;
}

// The part of path below the cache root: path must start with the canonical root or the configured
// one, followed by a separator.
const char *below_root(const char *path, const char *canon, const char *configured)
{
    const char *roots[2] = {canon, configured};
    for (const char *root : roots) {
        size_t n = std::strlen(root);
        while (n > 1 && root[n - 1] == '/')
            --n;
        if (n > 0 && std::strncmp(path, root, n) == 0 && path[n] == '/')
            return path + n + 1;
    }
    return nullptr;
}

// Opens the file at path below the canonical root canon (or its configured spelling) for reading
// by the rules above. -1 with err otherwise.
int open_beneath_root(const char *canon, const char *configured, const char *path, struct stat *file_st, char *err,
                      size_t size)
{
    const char *rel = below_root(path, canon, configured);
    if (!rel || !*rel) {
        set_err(err, size, "%s: not inside the shard cache %s", path, canon);
        return -1;
    }
    int dir = open(canon, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0) {
        set_err(err, size, "%s: %s", canon, std::strerror(errno));
        if (dir >= 0)
            close(dir);
        return -1;
    }
    if (!owned_and_private(st, canon, err, size)) {
        close(dir);
        return -1;
    }
    std::string rest(rel);
    size_t pos = 0;
    for (;;) {
        const size_t slash = rest.find('/', pos);
        const std::string part = rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        const bool last = slash == std::string::npos;
        if (part.empty() || part == "." || part == "..") {
            set_err(err, size, "%s: not a plain path inside the shard cache", path);
            close(dir);
            return -1;
        }
        const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                               : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int next = openat(dir, part.c_str(), flags);
        const int saved = errno;
        close(dir);
        if (next < 0) {
            if (saved == ELOOP || (!last && saved == ENOTDIR))
                set_err(err, size, "%s: a symbolic link or non-folder on the way (%s)", path, part.c_str());
            else
                set_err(err, size, "%s: %s", path, std::strerror(saved));
            return -1;
        }
        dir = next;
        if (fstat(dir, &st) != 0) {
            set_err(err, size, "%s: %s", path, std::strerror(errno));
            close(dir);
            return -1;
        }
        const std::string shown = rest.substr(0, last ? std::string::npos : slash);
        if (!owned_and_private(st, last ? path : shown.c_str(), err, size)) {
            close(dir);
            return -1;
        }
        if (last)
            break;
        pos = slash + 1;
    }
    if (!S_ISREG(st.st_mode)) {
        set_err(err, size, "%s: not a regular file", path);
        close(dir);
        return -1;
    }
    // What the system says the descriptor is must still lie under the root.
    char real[kPathCap];
    const size_t rn = std::strlen(canon);
    if (!overlay_path_canonicalize_handle(dir, real, sizeof real) || std::strncmp(real, canon, rn) != 0 ||
        real[rn] != '/') {
        set_err(err, size, "%s: resolves outside the shard cache", path);
        close(dir);
        return -1;
    }
    // Opened without blocking so a FIFO could not hang the open; reads block as usual.
    fcntl(dir, F_SETFL, fcntl(dir, F_GETFL) & ~O_NONBLOCK);
    *file_st = st;
    return dir;
}

int open_beneath(const char *path, struct stat *file_st, char *err, size_t size)
{
    if (!cache_root_canonical()) {
        set_err(err, size, "%s: the shard cache %s does not canonicalize", path, g.cache_dir);
        return -1;
    }
    return open_beneath_root(g.cache_root_canon, g.cache_dir, path, file_st, err, size);
}

// Loads the image read from fd (closed here) through a sealed in-memory copy.
void *image_from_fd(int fd, const struct stat &st, const char *path, char *err, size_t err_size);

bool read_all(int fd, size_t size, std::string &out)
{
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, out.data() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// A private folder of this process (mode 0700, removed at exit) and a name in it never used before.
std::mutex s_alias_lock;
std::string s_alias_dir;
uint64_t s_alias_count = 0;

void remove_alias_dir()
{
    if (!s_alias_dir.empty())
        rmdir(s_alias_dir.c_str());
}

std::string unique_alias()
{
    std::lock_guard<std::mutex> lock(s_alias_lock);
    if (s_alias_dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/velmorath-shards-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string();
        s_alias_dir = pattern;
        std::atexit(remove_alias_dir);
    }
    return s_alias_dir + "/" + std::to_string(++s_alias_count) + ".so";
}

uintptr_t dyn_ptr(const link_map *map, ElfW(Addr) value)
{
    // The loader relocates these entries in place on this platform; an unrelocated one is an offset.
    return value < map->l_addr ? map->l_addr + value : value;
}

} // namespace

bool cache_root_canonical()
{
    if (g.cache_root_canon_ok)
        return true;
    if (!g.cache_dir[0])
        return false;
    char *real = realpath(g.cache_dir, nullptr);
    if (!real)
        return false;
    const bool fits = std::strlen(real) < sizeof g.cache_root_canon;
    if (fits) {
        std::strcpy(g.cache_root_canon, real);
        g.cache_root_canon_ok = 1;
    }
    std::free(real);
    return fits;
}

bool cache_file_read(const char *path, size_t max_bytes, std::string &bytes, char *err, size_t err_size)
{
    struct stat st;
    const int fd = open_beneath(path, &st, err, err_size);
    if (fd < 0)
        return false;
    if (uint64_t(st.st_size) > max_bytes) {
        set_err(err, err_size, "%s: larger than %zu bytes", path, max_bytes);
        close(fd);
        return false;
    }
    const bool ok = read_all(fd, size_t(st.st_size), bytes);
    if (!ok)
        set_err(err, err_size, "%s: read failed", path);
    close(fd);
    return ok;
}

void *image_open(const char *path, char *err, size_t err_size)
{
    struct stat st;
    const int fd = open_beneath(path, &st, err, err_size);
    if (fd < 0)
        return nullptr;
    return image_from_fd(fd, st, path, err, err_size);
}

void *image_open_under(const char *root, const char *path, char *err, size_t err_size)
{
    char canon[kPathCap];
    if (!root || !overlay_path_canonicalize(root, canon, sizeof canon)) {
        set_err(err, err_size, "%s: the cache %s does not canonicalize", path, root ? root : "");
        return nullptr;
    }
    struct stat st;
    const int fd = open_beneath_root(canon, root, path, &st, err, err_size);
    if (fd < 0)
        return nullptr;
    return image_from_fd(fd, st, path, err, err_size);
}

namespace {
void *image_from_fd(int fd, const struct stat &st, const char *path, char *err, size_t err_size)
{
    std::string bytes;
    if (uint64_t(st.st_size) > kImageMaxBytes || !read_all(fd, size_t(st.st_size), bytes)) {
        set_err(err, err_size, "%s: unreadable or larger than %zu bytes", path, kImageMaxBytes);
        close(fd);
        return nullptr;
    }
    close(fd);
    if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        set_err(err, err_size, "dlopen(%s) failed: not a shared object", path);
        return nullptr;
    }
    const int mem = memfd_create("velmorath-shard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mem < 0) {
        set_err(err, err_size, "%s: no in-memory copy: %s", path, std::strerror(errno));
        return nullptr;
    }
    size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = write(mem, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            set_err(err, err_size, "%s: no in-memory copy: %s", path, std::strerror(errno));
            close(mem);
            return nullptr;
        }
        put += size_t(n);
    }
    if (fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        set_err(err, err_size, "%s: cannot seal the in-memory copy: %s", path, std::strerror(errno));
        close(mem);
        return nullptr;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", mem);
    // The system loader takes a name it has seen before for the object loaded under it, and
    // descriptor numbers come back once closed: each copy is opened through a link of its own.
    const std::string alias = unique_alias();
    if (alias.empty() || symlink(proc, alias.c_str()) != 0) {
        set_err(err, err_size, "%s: no private name for the in-memory copy: %s", path, std::strerror(errno));
        close(mem);
        return nullptr;
    }
    void *module = dlopen(alias.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *why = dlerror();
        set_err(err, err_size, "dlopen(%s) failed: %s", path, why ? why : "unknown error");
    }
    unlink(alias.c_str());
    close(mem); // the mapping keeps the sealed copy alive
    return module;
}
} // namespace

void image_close(void *module)
{
    if (module)
        dlclose(module);
}

void *image_symbol(void *module, const char *name) { return module ? dlsym(module, name) : nullptr; }

bool image_for_each_export(void *module, void (*fn)(void *user, const char *name, void *address), void *user)
{
    link_map *map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld)
        return false;
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    const uint32_t *hash = nullptr, *gnu_hash = nullptr;
    size_t strsz = 0;
    for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symtab = reinterpret_cast<const ElfW(Sym) *>(dyn_ptr(map, d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            strtab = reinterpret_cast<const char *>(dyn_ptr(map, d->d_un.d_ptr));
            break;
        case DT_STRSZ:
            strsz = d->d_un.d_val;
            break;
        case DT_HASH:
            hash = reinterpret_cast<const uint32_t *>(dyn_ptr(map, d->d_un.d_ptr));
            break;
        case DT_GNU_HASH:
            gnu_hash = reinterpret_cast<const uint32_t *>(dyn_ptr(map, d->d_un.d_ptr));
            break;
        default:
            break;
        }
    }
    if (!symtab || !strtab || (!hash && !gnu_hash))
        return false;
    size_t nsyms = 0;
    if (hash) {
        nsyms = hash[1];
    } else {
        const uint32_t nbuckets = gnu_hash[0], symoffset = gnu_hash[1], bloom_size = gnu_hash[2];
        const uint32_t *buckets = gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
        const uint32_t *chain = buckets + nbuckets;
        uint32_t top = 0;
        for (uint32_t b = 0; b < nbuckets; ++b)
            top = buckets[b] > top ? buckets[b] : top;
        if (top < symoffset) {
            nsyms = symoffset;
        } else {
            while ((chain[top - symoffset] & 1u) == 0)
                ++top;
            nsyms = size_t(top) + 1;
        }
    }
    for (size_t i = 1; i < nsyms; ++i) {
        const ElfW(Sym) &s = symtab[i];
        const unsigned bind = ELF64_ST_BIND(s.st_info);
        if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name >= strsz)
            continue;
        const char *name = strtab + s.st_name;
        fn(user, name, dlsym(module, name));
    }
    return true;
}

} // namespace ovl

using namespace ovl;

int32_t overlay_path_canonicalize(const char *path, char *out, size_t capacity)
{
    if (!path || !*path || !out)
        return 0;
    std::string full;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return 0;
        full = std::string(cwd) + "/" + path;
    } else {
        full = path;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        const size_t slash = full.find('/', pos);
        const std::string part = full.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    std::string result;
    for (const std::string &part : parts) {
        result += "/" + part;
        struct stat st;
        // Every step must exist and none may be a link: the path is what the system would reach.
        if (lstat(result.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return 0;
    }
    if (result.empty())
        result = "/";
    if (result.size() + 1 > capacity)
        return 0;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}

int32_t overlay_path_canonicalize_handle(int fd, char *out, size_t capacity)
{
    if (fd < 0 || !out || capacity == 0)
        return 0;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = readlink(proc, buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf || size_t(n) + 1 > capacity)
        return 0;
    std::memcpy(out, buf, size_t(n));
    out[n] = 0;
    return 1;
}
