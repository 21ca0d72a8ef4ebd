// memcard: the two card slots, their files (loaded whole, written back whole through a temporary
// file and a rename), formatting, rebinding, raw import and export and the card-file summary.
// The host frame's write-backs run on a writer thread over a copy of the image, so the emulation
// thread never waits for the disk; every other write (flush, exit, import, rebind) waits for that
// thread first and then writes on the calling thread.
#include "input/memcard.h"
#include "input/memcard_internal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "runtime/core/checksum.h"

namespace fs = std::filesystem;

namespace {

struct MemcardState {
    MemcardSlot cards[2];   // slot 0 = port 1
    bool flush_failed[2];   // the last write-back failed and was reported; quiet until one succeeds
    uint64_t changes[2];    // counts every change of the image (sector writes, loads, installs)
    uint64_t saved[2];      // the change count the bound file is known to hold
};

MemcardState s;

// One copy of a card on its way to its file.
struct WriteJob {
    uint8_t image[kMemcardBytes];
    char path[kMemcardPathMax];
    uint64_t seq; // the slot's change count that the copy holds
};

// The writer thread and what it shares with the main thread. Made on the first write-back the
// host frame hands over and ended by memcard_flush_all, so no thread outlives an exit or a
// relaunch. Every field after `thread` is guarded by mu; the job buffers are swapped, not copied.
struct Writer {
    std::thread thread;
    std::mutex mu;
    std::condition_variable wake; // a copy was queued, the hold was lifted or stop was asked
    std::condition_variable idle; // a write finished
    bool stop = false;
    bool held = false;     // test support: queued copies wait
    bool pending[2] = {};  // queued[slot] waits for the thread
    bool busy[2] = {};     // writing[slot] is being written, outside the lock
    std::unique_ptr<WriteJob> queued[2];
    std::unique_ptr<WriteJob> writing[2];
    bool done[2] = {};     // a finished write the main thread has not seen yet
    uint64_t done_seq[2] = {};
    bool done_ok[2] = {};
    std::string done_err[2];
};

Writer *s_writer = nullptr; // null while no writer thread runs
// Held by every write-back on the calling thread. Only a run that no longer ends in order writes from
// another thread (memcard_flush_all_within): it must not write beside a flush of the main thread.
std::recursive_timed_mutex s_flush_mu;
void (*s_notice_sink)(const char *text, uint32_t ms) = nullptr; // the player's notices, when set

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

// The first failure of a run of failures: standard error, and the player's notice road.
void report_save_failure(int slot, const std::string &err)
{
    std::fprintf(stderr, "velmorath runtime: memory card %d not saved (will retry): %s\n", slot + 1, err.c_str());
    if (!s_notice_sink)
        return;
    char text[320];
    std::snprintf(text, sizeof text, "Memory card %d not saved: %s", slot + 1, err.c_str());
    s_notice_sink(text, 6000);
}

void set_path(MemcardSlot &c, const char *path)
{
    std::snprintf(c.path, sizeof c.path, "%s", path ? path : "");
}

// The image now matches its file (or there is no file): every older copy is stale.
void mark_clean(int slot)
{
    s.saved[slot] = ++s.changes[slot];
    s.cards[slot].dirty = 0;
}

// Creates a folder and its missing parents; failures show up when the card file is written.
void ensure_dir(const fs::path &dir)
{
    if (dir.empty())
        return;
    std::error_code ec;
    fs::create_directories(dir, ec);
}

// The folder part of a card path, for creating it when a slot is bound there.
fs::path folder_of(const char *path)
{
    return fs::path(path).parent_path();
}

std::string default_card_path(const std::string &folder, int slot)
{
    return folder + "/card" + std::to_string(slot + 1) + ".mcd";
}

bool write_image(const char *path, const uint8_t *image, std::string &err)
{
    const std::string bytes(reinterpret_cast<const char *>(image), kMemcardBytes);
    return host_write_file_atomic(fs::path(path), bytes, err);
}

void writer_main(Writer *w)
{
    pthread_setname_np(pthread_self(), "memcard-write");
    std::unique_lock<std::mutex> lk(w->mu);
    for (;;) {
        w->wake.wait(lk, [w] { return w->stop || (!w->held && (w->pending[0] || w->pending[1])); });
        // Woken without a copy to write means stop: the queue is empty.
        const int slot = w->pending[0] ? 0 : w->pending[1] ? 1 : -1;
        if (slot < 0)
            return;
        w->pending[slot] = false;
        w->busy[slot] = true;
        std::swap(w->queued[slot], w->writing[slot]);
        const WriteJob &job = *w->writing[slot];
        lk.unlock();
        std::string err;
        const bool ok = write_image(job.path, job.image, err);
        lk.lock();
        w->busy[slot] = false;
        w->done[slot] = true;
        w->done_seq[slot] = job.seq;
        w->done_ok[slot] = ok;
        w->done_err[slot] = err;
        w->idle.notify_all();
    }
}

Writer *writer_start()
{
    if (s_writer)
        return s_writer;
    Writer *w = new Writer;
    for (int i = 0; i < 2; ++i) {
        w->queued[i] = std::make_unique<WriteJob>();
        w->writing[i] = std::make_unique<WriteJob>();
    }
    w->thread = std::thread(writer_main, w);
    s_writer = w;
    return w;
}

// Takes in what the writer finished: a confirmed write makes the slot clean unless it changed
// since; a failure keeps it dirty and is reported once per run of failures.
void harvest()
{
    Writer *w = s_writer;
    if (!w)
        return;
    std::lock_guard<std::mutex> lk(w->mu);
    for (int slot = 0; slot < 2; ++slot) {
        if (!w->done[slot])
            continue;
        w->done[slot] = false;
        MemcardSlot &c = s.cards[slot];
        if (w->done_ok[slot]) {
            if (w->done_seq[slot] > s.saved[slot])
                s.saved[slot] = w->done_seq[slot];
            if (s.flush_failed[slot])
                std::fprintf(stderr, "velmorath runtime: memory card %d saved to %s\n", slot + 1, c.path);
            s.flush_failed[slot] = false;
        } else {
            if (!s.flush_failed[slot])
                report_save_failure(slot, w->done_err[slot]);
            s.flush_failed[slot] = true;
        }
        c.dirty = s.saved[slot] != s.changes[slot] ? 1 : 0;
    }
}

// Takes back the slot's copy that has not started and waits for the one being written, so that
// the caller is the only one writing the slot's file.
void writer_settle(int slot)
{
    Writer *w = s_writer;
    if (!w)
        return;
    {
        std::unique_lock<std::mutex> lk(w->mu);
        w->pending[slot] = false;
        w->idle.wait(lk, [w, slot] { return !w->busy[slot]; });
    }
    harvest();
}

// Waits until every queued copy is written (the hold must be off).
void writer_drain()
{
    Writer *w = s_writer;
    if (!w)
        return;
    {
        std::unique_lock<std::mutex> lk(w->mu);
        w->idle.wait(lk, [w] { return !w->pending[0] && !w->pending[1] && !w->busy[0] && !w->busy[1]; });
    }
    harvest();
}

// Ends the thread after it wrote what is queued.
void writer_stop()
{
    Writer *w = s_writer;
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->stop = true;
        w->held = false;
    }
    w->wake.notify_all();
    w->thread.join();
    harvest();
    s_writer = nullptr;
    delete w;
}

// Reads a card file: 1 when it holds exactly one card; 0 when something is there but it holds no
// card or cannot be read (such a file is never written over; the reason is reported); -1 only
// when nothing is called path, the one case in which a new card may be created.
int read_card_file(const char *path, uint8_t *image)
{
    // Non-blocking, so that a FIFO in place of the card cannot stall the launch.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            return -1;
        std::fprintf(stderr, "velmorath runtime: %s: cannot be opened (%s); the slot holds no card\n", path,
                     std::strerror(e));
        return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::fprintf(stderr, "velmorath runtime: %s: not a regular file; the slot holds no card\n", path);
        return 0;
    }
    size_t got = 0;
    bool longer = false;
    int read_errno = 0;
    for (;;) {
        uint8_t extra;
        uint8_t *dst = got < size_t(kMemcardBytes) ? image + got : &extra;
        const size_t want = got < size_t(kMemcardBytes) ? size_t(kMemcardBytes) - got : 1;
        const ssize_t n = ::read(fd, dst, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read_errno = errno;
            break;
        }
        if (n == 0)
            break;
        if (dst == &extra) {
            longer = true;
            break;
        }
        got += size_t(n);
    }
    ::close(fd);
    if (read_errno != 0) {
        std::fprintf(stderr, "velmorath runtime: %s: cannot be read (%s); the slot holds no card\n", path,
                     std::strerror(read_errno));
        return 0;
    }
    if (got == size_t(kMemcardBytes) && !longer)
        return 1;
    std::fprintf(stderr, "velmorath runtime: %s: not a %d-byte memory card image; the slot holds no card\n",
                 path, kMemcardBytes);
    return 0;
}

// Loads the bound file into the slot; only a missing file is created, from create_from (a freshly
// formatted card when null). Anything else that is there stays as it is and the slot holds no card.
void load_bound(int slot, const uint8_t *create_from)
{
    MemcardSlot &c = s.cards[slot];
    c.present = 0;
    mark_clean(slot);
    s.flush_failed[slot] = false;
    if (!c.path[0])
        return;
    // A run killed in the middle of a write leaves its temporary beside the card, and nothing else
    // would ever remove it. The writer is idle first, so none of ours is removed while in use.
    writer_drain();
    host_remove_stale_temporaries(fs::path(c.path));
    const int r = read_card_file(c.path, c.image);
    if (r >= 0) {
        c.present = r;
        return;
    }
    if (create_from)
        std::memcpy(c.image, create_from, kMemcardBytes);
    else
        memcard_format(c.image);
    std::string err;
    const std::string bytes(reinterpret_cast<const char *>(c.image), kMemcardBytes);
    if (!host_create_file_atomic(fs::path(c.path), bytes, err)) {
        std::fprintf(stderr, "velmorath runtime: cannot create memory card %d: %s\n", slot + 1, err.c_str());
        return;
    }
    c.present = 1;
}

// Unsaved changes whose write-back failed stay with the file they belong to: the slot keeps its
// binding rather than dropping them. True when the slot may be bound elsewhere.
bool release_binding(int slot)
{
    memcard_flush(slot);
    const MemcardSlot &c = s.cards[slot];
    if (!c.dirty)
        return true;
    std::fprintf(stderr,
                 "velmorath runtime: memory card %d stays bound to %s: its unsaved changes could not be written "
                 "there\n",
                 slot + 1, c.path);
    return false;
}

// Binds a slot to another file: unsaved changes go to the old file first (false, nothing changed,
// when they cannot), then the new file's card is loaded (a missing one is created from
// create_from, or freshly formatted).
bool rebind(int slot, const char *path, const uint8_t *create_from)
{
    if (!release_binding(slot))
        return false;
    MemcardSlot &c = s.cards[slot];
    set_path(c, path);
    ensure_dir(folder_of(c.path));
    load_bound(slot, create_from);
    return true;
}

bool unbind(int slot)
{
    if (!release_binding(slot))
        return false;
    MemcardSlot &c = s.cards[slot];
    c.path[0] = '\0';
    c.present = 0;
    mark_clean(slot);
    s.flush_failed[slot] = false;
    return true;
}

} // namespace

bool mc_header_valid(const uint8_t *image)
{
    return image[0] == 'M' && image[1] == 'C' && image[127] == mc_xor_bytes(image, 127);
}

void memcard_format(uint8_t *image)
{
    std::memset(image, 0, kMemcardBlockBytes);
    std::memset(image + kMemcardBlockBytes, 0xFF, kMemcardBytes - kMemcardBlockBytes);
    uint8_t *header = image;
    header[0] = 'M';
    header[1] = 'C';
    header[127] = mc_xor_bytes(header, 127);
    for (int f = 1; f <= 15; ++f) {
        uint8_t *d = image + f * kMemcardSectorBytes;
        d[0] = 0xA0;
        d[8] = 0xFF;
        d[9] = 0xFF;
        d[127] = mc_xor_bytes(d, 127);
    }
    for (int f = 16; f <= 35; ++f) {
        uint8_t *b = image + f * kMemcardSectorBytes;
        std::memset(b, 0xFF, 4);
        b[8] = 0xFF;
        b[9] = 0xFF;
        b[127] = mc_xor_bytes(b, 127);
    }
    std::memcpy(image + 63 * kMemcardSectorBytes, header, kMemcardSectorBytes);
}

int memcard_format_file(const char *path)
{
    if (!path || !path[0])
        return -1;
    static uint8_t image[kMemcardBytes];
    memcard_format(image);
    std::string err;
    if (!write_image(path, image, err)) {
        std::fprintf(stderr, "velmorath runtime: cannot format memory card: %s\n", err.c_str());
        return -1;
    }
    return 0;
}

void memcard_init_slots(const std::string &folder, const MemcardSlotConfig slots[2])
{
    // Copies already handed to the writer belong to the files they name; they land first.
    writer_drain();
    for (int i = 0; i < 2; ++i) {
        s.cards[i].path[0] = '\0';
        s.cards[i].present = 0;
        mark_clean(i);
        s.flush_failed[i] = false;
    }
    if (!folder.empty())
        ensure_dir(fs::path(folder));
    for (int slot = 0; slot < 2; ++slot) {
        if (slots && !slots[slot].enabled)
            continue;
        std::string path;
        if (slots && !slots[slot].path.empty())
            path = slots[slot].path;
        else if (!folder.empty())
            path = default_card_path(folder, slot);
        else
            continue;
        if (path.size() >= size_t(kMemcardPathMax)) {
            std::fprintf(stderr, "velmorath runtime: memory card %d: path too long: %s\n", slot + 1, path.c_str());
            continue;
        }
        set_path(s.cards[slot], path.c_str());
        ensure_dir(folder_of(s.cards[slot].path));
        load_bound(slot, nullptr);
    }
}

void memcard_init(const std::string &folder) { memcard_init_slots(folder, nullptr); }

void memcard_reset()
{
    if (Writer *w = s_writer) {
        std::lock_guard<std::mutex> lk(w->mu);
        w->pending[0] = w->pending[1] = false;
    }
    writer_stop();
    for (int i = 0; i < 2; ++i) {
        std::memset(s.cards[i].image, 0, kMemcardBytes);
        s.cards[i].path[0] = '\0';
        s.cards[i].present = 0;
        mark_clean(i);
        s.flush_failed[i] = false;
    }
}

int memcard_read_sector(int slot, int sector, uint8_t out[128])
{
    if (!valid_slot(slot) || sector < 0 || sector >= kMemcardSectors || !s.cards[slot].present)
        return -1;
    std::memcpy(out, s.cards[slot].image + sector * kMemcardSectorBytes, kMemcardSectorBytes);
    return 0;
}

int memcard_write_sector(int slot, int sector, const uint8_t data[128])
{
    if (!valid_slot(slot) || sector < 0 || sector >= kMemcardSectors || !s.cards[slot].present)
        return -1;
    std::memcpy(s.cards[slot].image + sector * kMemcardSectorBytes, data, kMemcardSectorBytes);
    ++s.changes[slot];
    s.cards[slot].dirty = 1;
    return 0;
}

int memcard_is_present(int slot) { return valid_slot(slot) ? s.cards[slot].present : 0; }

uint32_t memcard_content_crc(int slot)
{
    if (!valid_slot(slot) || !s.cards[slot].present)
        return 0;
    return crc32_compute(s.cards[slot].image, kMemcardBytes);
}

int memcard_is_dirty(int slot)
{
    if (!valid_slot(slot))
        return 0;
    harvest();
    return s.cards[slot].dirty;
}

void memcard_flush(int slot)
{
    if (!valid_slot(slot))
        return;
    const std::lock_guard<std::recursive_timed_mutex> lock(s_flush_mu);
    writer_settle(slot);
    MemcardSlot &c = s.cards[slot];
    if (!c.dirty || !c.path[0])
        return;
    std::string err;
    if (!write_image(c.path, c.image, err)) {
        // Kept dirty: the next flush tries again. Reported once per run of failures, since the host
        // frame retries every frame.
        if (!s.flush_failed[slot])
            report_save_failure(slot, err);
        s.flush_failed[slot] = true;
        return;
    }
    if (s.flush_failed[slot])
        std::fprintf(stderr, "velmorath runtime: memory card %d saved to %s\n", slot + 1, c.path);
    s.flush_failed[slot] = false;
    s.saved[slot] = s.changes[slot];
    c.dirty = 0;
}

void memcard_flush_all()
{
    const std::lock_guard<std::recursive_timed_mutex> lock(s_flush_mu);
    memcard_flush(0);
    memcard_flush(1);
    // At exit and before a relaunch no thread may be left writing; the host frame starts a new one
    // with its next write-back.
    writer_stop();
}

bool memcard_flush_all_within(int wait_ms)
{
    std::unique_lock<std::recursive_timed_mutex> lock(s_flush_mu, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(wait_ms)))
        return false;
    memcard_flush_all();
    return true;
}

bool memcard_check_saving(int slot, std::string &err)
{
    if (!valid_slot(slot) || !s.cards[slot].path[0])
        return true;
    fs::path folder = folder_of(s.cards[slot].path);
    if (folder.empty())
        folder = ".";
    // A card is saved by writing a new file in its folder and renaming it over the card, so the
    // folder must take new files; an unnamed one leaves nothing behind.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int e = errno;
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL)
        return true;
    err = folder.string() + ": " + std::strerror(e);
    return false;
}

void memcard_set_notice_sink(void (*sink)(const char *text, uint32_t ms)) { s_notice_sink = sink; }

void memcard_queue_writeback()
{
    harvest();
    for (int slot = 0; slot < 2; ++slot) {
        const MemcardSlot &c = s.cards[slot];
        if (!c.dirty || !c.path[0])
            continue;
        Writer *w = writer_start();
        std::lock_guard<std::mutex> lk(w->mu);
        // Already on its way: the newest changes are queued or being written. After a failed write
        // nothing is, so the next call queues the copy again.
        const uint64_t now = s.changes[slot];
        if ((w->pending[slot] && w->queued[slot]->seq == now) || (w->busy[slot] && w->writing[slot]->seq == now))
            continue;
        WriteJob &job = *w->queued[slot];
        std::memcpy(job.image, c.image, kMemcardBytes);
        std::memcpy(job.path, c.path, sizeof job.path);
        job.seq = now;
        w->pending[slot] = true;
        w->wake.notify_one();
    }
}

void memcard_wait_writes() { writer_drain(); }

void memcard_writer_hold(int on)
{
    Writer *w = writer_start();
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->held = on != 0;
    }
    w->wake.notify_all();
}

int memcard_debug_info(int slot, char *path_out, size_t path_size, uint8_t magic_out[2], int32_t *present_out,
                       int32_t *dirty_out)
{
    if (!valid_slot(slot))
        return -1;
    harvest();
    const MemcardSlot &c = s.cards[slot];
    if (path_out && path_size > 0)
        std::snprintf(path_out, path_size, "%s", c.path);
    if (magic_out) {
        magic_out[0] = c.image[0];
        magic_out[1] = c.image[1];
    }
    if (present_out)
        *present_out = c.present;
    if (dirty_out)
        *dirty_out = c.dirty;
    return 0;
}

int memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t length, uint8_t *out)
{
    if (!valid_slot(slot) || !s.cards[slot].present || offset > 0x1FFFFu || length == 0 || !out)
        return 0;
    const uint32_t n = length < uint32_t(kMemcardBytes) - offset ? length : uint32_t(kMemcardBytes) - offset;
    std::memcpy(out, s.cards[slot].image + offset, n);
    return int(n);
}

int memcard_export_raw(int slot, uint8_t *out)
{
    if (!valid_slot(slot) || !out || !s.cards[slot].present)
        return -1;
    std::memcpy(out, s.cards[slot].image, kMemcardBytes);
    return 0;
}

int memcard_import_raw(int slot, const uint8_t *data)
{
    if (!valid_slot(slot) || !data || !s.cards[slot].path[0])
        return -1;
    std::string err;
    if (!memcard_save_and_install(slot, data, err)) {
        std::fprintf(stderr, "velmorath runtime: memory card %d not imported: %s\n", slot + 1, err.c_str());
        return -1;
    }
    return 0;
}

int memcard_summary_path(const char *path, MemcardSummary *out)
{
    if (!out)
        return -1;
    *out = MemcardSummary{};
    out->total_blocks = 15;
    if (!path || !path[0])
        return 0;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return 0;
    out->exists = 1;
    static uint8_t image[kMemcardBytes];
    const size_t got = std::fread(image, 1, kMemcardBytes, f);
    // A longer file is no card to a slot (read_card_file), so it is none here either.
    const bool longer = got == size_t(kMemcardBytes) && std::fgetc(f) != EOF;
    std::fclose(f);
    out->bytes_read = int64_t(got);
    struct stat st;
    if (::stat(path, &st) == 0)
        out->mtime = int64_t(st.st_mtime);
    if (got != size_t(kMemcardBytes) || longer || image[0] != 'M' || image[1] != 'C')
        return 0;
    out->valid = 1;
    for (int f = 1; f <= 15; ++f) {
        if ((image[f * kMemcardSectorBytes] & 0xF0) != 0x50)
            continue;
        out->used[f - 1] = 1;
        ++out->used_blocks;
    }
    return 0;
}

int memcard_rebind_dir(const char *folder)
{
    if (!folder || !folder[0])
        return -1;
    ensure_dir(fs::path(folder));
    int result = 0;
    for (int slot = 0; slot < 2; ++slot) {
        MemcardSlot &c = s.cards[slot];
        if (!c.present && !c.path[0])
            continue;
        const std::string path = default_card_path(folder, slot);
        if (path.size() >= size_t(kMemcardPathMax))
            continue;
        // The card moves along when the new folder has none; an unloaded image never does.
        static uint8_t carried[kMemcardBytes];
        const bool carry = c.present != 0;
        if (carry)
            std::memcpy(carried, c.image, kMemcardBytes);
        if (!rebind(slot, path.c_str(), carry ? carried : nullptr))
            result = -1;
    }
    return result;
}

int memcard_rebind_paths(const char *path0, const char *path1)
{
    int result = 0;
    if (path0 && path0[0] && std::strlen(path0) < size_t(kMemcardPathMax) && !rebind(0, path0, nullptr))
        result = -1;
    if (path1 && path1[0] && std::strlen(path1) < size_t(kMemcardPathMax) && !rebind(1, path1, nullptr))
        result = -1;
    return result;
}

int memcard_rebind_path(int slot, const char *path)
{
    if (!valid_slot(slot))
        return -1;
    if (!path || !path[0])
        return unbind(slot) ? 0 : -1;
    if (std::strlen(path) >= size_t(kMemcardPathMax))
        return -1;
    return rebind(slot, path, nullptr) ? 0 : -1;
}

int memcard_reload_bound()
{
    for (int slot = 0; slot < 2; ++slot) {
        // A copy still on its way would land after the reload and undo it.
        writer_settle(slot);
        MemcardSlot &c = s.cards[slot];
        c.present = 0;
        mark_clean(slot);
        s.flush_failed[slot] = false;
        if (c.path[0])
            c.present = read_card_file(c.path, c.image) == 1 ? 1 : 0;
    }
    return 0;
}

// ---- Shared with the import (memcard_import.cpp) ----

MemcardSlot *memcard_slot_record(int slot) { return valid_slot(slot) ? &s.cards[slot] : nullptr; }

bool memcard_save_and_install(int slot, const uint8_t *image, std::string &err)
{
    if (!valid_slot(slot)) {
        err = "invalid memory-card slot";
        return false;
    }
    MemcardSlot &c = s.cards[slot];
    if (!c.path[0]) {
        err = "no card file is bound to this slot";
        return false;
    }
    // The writer must not put an older copy over the new card afterwards.
    writer_settle(slot);
    if (!write_image(c.path, image, err))
        return false;
    if (c.image != image)
        std::memcpy(c.image, image, kMemcardBytes);
    c.present = 1;
    mark_clean(slot);
    s.flush_failed[slot] = false;
    return true;
}
