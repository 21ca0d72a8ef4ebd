// overlay_capture: the capture store. Documents are formatted into memory and put in place by the
// atomic writer (temporary file, sync, rename), so the capture file and every history copy are
// always whole; the content signature is FNV-1a 64 over the document's bytes. Commits run under one
// mutex, which orders the history, the replacement of the capture file (never by an older capture
// than the one it holds) and the addendum. The DMA table and the evidence bitmaps are main-thread
// state: snapshots copy the bitmaps on the main thread and writers only read their copies.
#include "codeload/overlay_capture.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "codeload/codeload_text.h"
#include "codeload/overlay_loader.h"
#include "platform/atomic_file.h"
#include "runtime/core/checksum.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"

namespace fs = std::filesystem;

// A self-contained copy of what a capture document needs, so it can be formatted and committed on
// another thread while the game goes on changing RAM and the bitmaps. capture_snapshot_create
// fills it on the main thread. Whoever holds it owns it and ends it with capture_snapshot_free,
// unless preserve_enqueue has accepted it, after which the writer frees it.
struct CaptureSnapshot {
    std::vector<uint8_t> ram;
    std::vector<uint32_t> dispatch;              // kDirtyRamWordBitmapWords
    std::vector<uint32_t> seg;                   // 3 planes of kDirtyRamSegPlaneWords
    std::vector<uint32_t> exec;                  // kDirtyRamWordBitmapWords
    // Worked out from exec rather than copied, and limited to the span the snapshot was taken for,
    // so it selects which parts of the full RAM copy reach the document.
    std::vector<uint32_t> pages;                 // one bit per executed 4 KiB page
    uint32_t ram_size = 0;
    uint32_t floor = 0;                          // the overlay region floor when it was taken
    // Signature from the last commit try; 0 means not committed yet or failed.
    uint64_t result = 0;
    // Order in which snapshots were taken. commit_document compares it with latest_commit_seq, so
    // a snapshot that is committed late cannot replace a newer capture file.
    uint64_t seq = 0;
    uint64_t next_attempt_frame = 0;
    uint32_t attempts = 0;
    uint32_t preserve_retries = 0;
};

namespace {

constexpr size_t kPathCap = 768;
// Limit on distinct DMA addresses. Once it is reached, transfers to new addresses are ignored,
// while known addresses are still updated.
constexpr uint32_t kMaxEntries = 4096;
// Preserve snapshots waiting for the writer: each holds a copy of RAM, so the queue is bounded; past
// it (and for a snapshot that keeps failing) the synchronous write takes over or the evidence goes.
constexpr size_t kPreserveQueueCap = 8;
constexpr uint32_t kPreserveMaxAttempts = 5;

struct DmaEntry {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// The process-wide state. The commit mutex covers the paths, the history fields and the files;
// preserve_mutex covers the queue, the stop flag and the thread handle. No code here holds both at
// once: the writer drops preserve_mutex before it commits.
struct Store {
    std::string path = "overlay_captures.json";
    int enabled = 0;
    // Becomes 1 at the first DMA seen after the game has started, and goes back to 0 only in
    // overlay_capture_reset. Until then nothing is preserved or written.
    std::atomic<int> active{0};
    std::vector<DmaEntry> entries;

    // history
    int history_enabled = 0;
    std::string persist_dir;
    std::string game_id = "UNKNOWN";
    std::string session;
    std::string addendum;
    uint32_t history_sequence = 0;
    uint64_t history_last_sig = 0;
    // Tells "nothing recorded yet" apart from a real last signature, so the first capture of a
    // session is recorded whatever its hash.
    bool history_written = false;

    std::mutex commit;
    std::atomic<uint64_t> snapshot_seq{0};
    uint64_t latest_commit_seq = 0;

    // preserve writer
    std::mutex preserve_mutex;
    std::condition_variable preserve_cond;
    std::deque<CaptureSnapshot *> preserve_queue;
    bool preserve_stop = false;
    std::thread preserve_thread;

    // A process that ends without the shutdown sequence still lets the writer finish its queue.
    ~Store()
    {
        {
            // The flag is set under the mutex so that the writer cannot test its wait condition,
            // miss the change and then sleep through the notify.
            std::lock_guard<std::mutex> lock(preserve_mutex);
            preserve_stop = true;
        }
        preserve_cond.notify_all();
        if (preserve_thread.joinable())
            preserve_thread.join();
        for (CaptureSnapshot *snap : preserve_queue)
            delete snap;
    }
};

Store &store()
{
    static Store s;
    return s;
}

// On Linux a nice value belongs to a thread, so passing the thread id lowers just the calling
// thread and leaves the rest of the process alone.
void lower_priority()
{
    // The writers are background work: below the emulator thread.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
}

// ---- The document --------------------------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded base64, appended to out. A single byte 0x4D gives v = 0x4D0000, whose top two
// sextets are 19 and 16, so the output is "TQ==".
void append_b64(std::string &out, const uint8_t *p, size_t n)
{
    // Each group of up to three bytes makes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    // Reserving once avoids repeated growth on large windows.
    out.reserve(out.size() + (n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < n) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// The format must take exactly one 32-bit value, and its result must stay under 64 characters,
// since snprintf cuts off the rest.
void appendf(std::string &out, const char *format, uint32_t v)
{
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    out += b;
}

// One bit stands for a 4-byte word, so one map element covers 128 bytes. Offset 0x1234 is element
// 36, bit 13 (36 * 128 + 13 * 4 = 4660). The 0xFFFF mask wraps offsets at 8 MiB.
inline bool bit(const uint32_t *map, uint32_t off) { return (map[(off >> 7) & 0xFFFFu] >> ((off >> 2) & 31u)) & 1u; }

// The addresses of [s, e) whose bit is set in map (and in also, when given), as a JSON list.
void append_list(std::string &out, const uint32_t *map, const uint32_t *also, uint32_t s, uint32_t e, uint32_t base,
                 bool keep_offset)
{
    bool first = true;
    for (uint32_t o = s; o < e; o += 4) {
        if (!bit(map, o) || (also && !bit(also, o)))
            continue;
        if (!first)
            out += ", ";
        first = false;
        // The offsets lie below the segment bits, so OR acts as addition: 0x1234 becomes
        // 0x80001234 or 0xA0001234. With keep_offset the bare offset is printed, which is its
        // kuseg address.
        appendf(out, "\"0x%08X\"", keep_offset ? o : (o | base));
    }
}

// A view that owns nothing, so one formatter serves both a snapshot's copies and the live arrays.
// What it points to must outlive the capture_document call and stay unchanged during it.
struct Evidence {
    const uint8_t *ram;
    uint32_t ram_size;
    uint32_t ram_mask;
    uint32_t floor;
    const uint32_t *pages;
    uint32_t page_words;
    const uint32_t *dispatch;
    const uint32_t *seg; // three planes
    const uint32_t *exec;
};

// Adds one JSON object for each run of adjacent executed pages in [first_page, end_page). A run is
// cut at the window's edge even if the next page was executed too. The any flag is shared between
// calls, so the comma is right across windows.
void write_window(std::string &out, const Evidence &ev, uint32_t first_page, uint32_t end_page, bool &any)
{
    const uint32_t total_pages = ev.page_words * 32;
    if (end_page > total_pages)
        end_page = total_pages;
    for (uint32_t p = first_page; p < end_page;) {
        if (!((ev.pages[p >> 5] >> (p & 31u)) & 1u)) {
            ++p;
            continue;
        }
        uint32_t q = p;
        while (q < end_page && ((ev.pages[q >> 5] >> (q & 31u)) & 1u))
            ++q;
        const uint32_t S = p * 4096u;
        uint32_t size = (q - p) * 4096u;
        // The scan moves past the run here, before the tests below, so a run skipped by continue
        // is not visited again.
        p = q;
        if (S >= ev.ram_size)
            break;
        if (S + size > ev.ram_size)
            size = ev.ram_size - S;
        uint32_t guard = 0;
        // When RAM has room, one extra word after the run is included and reported as guard_bytes.
        // Pages 16 and 17 give S = 0x10000 and size 0x2000 + 4; a run that reaches the end of RAM
        // gets no guard. The sum is made in 64 bits so that it cannot wrap.
        if (uint64_t(S) + size + 4 <= ev.ram_size) {
            guard = 4;
            size += 4;
        }
        // E includes the guard word, so a bit set for that word shows up in the lists below as
        // well.
        const uint32_t E = S + size;
        bool used = false;
        // A run is written only if some word in it was executed or dispatched to. The comma is
        // added after this test, so a skipped run leaves no stray separator.
        for (uint32_t o = S; o < E && !used; o += 4)
            used = bit(ev.exec, o) || bit(ev.dispatch, o);
        if (!used)
            continue;
        if (any)
            out += ",\n";
        any = true;
        out += "  {\n    \"schema\": \"velmorath overlay capture v3\",\n";
        // Page-aligned kseg0 address within 8 MiB: S = 0x10000 is written as 0x80010000.
        appendf(out, "    \"load_addr\": \"0x%08X\",\n", (S & ev.ram_mask & 0x7FF000u) | 0x80000000u);
        appendf(out, "    \"size\": %u,\n", size);
        appendf(out, "    \"guard_bytes\": %u,\n", guard);
        out += "    \"bytes_b64\": \"";
        append_b64(out, ev.ram + S, size);
        out += "\",\n    \"executed_pcs\": [";
        append_list(out, ev.exec, nullptr, S, E, 0x80000000u, false);
        out += "],\n    \"dispatch_entry_pcs\": [";
        append_list(out, ev.dispatch, nullptr, S, E, 0x80000000u, false);
        out += "],\n    \"dispatch_entry_segments\": {\"kuseg\": [";
        // A dispatch address is listed under a segment only when that segment's plane has its bit
        // too. The planes lie one after the other in seg: kuseg, kseg0, kseg1. One address can
        // therefore appear under several segments.
        append_list(out, ev.dispatch, ev.seg, S, E, 0, true);
        out += "], \"kseg0\": [";
        append_list(out, ev.dispatch, ev.seg + kDirtyRamSegPlaneWords, S, E, 0x80000000u, false);
        out += "], \"kseg1\": [";
        append_list(out, ev.dispatch, ev.seg + 2 * kDirtyRamSegPlaneWords, S, E, 0xA0000000u, false);
        out += "]},\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
        // The seeds are the same addresses as dispatch_entry_pcs.
        append_list(out, ev.dispatch, nullptr, S, E, 0x80000000u, false);
        out += "]\n  }";
    }
}

std::string capture_document(const Evidence &ev)
{
    std::string out = "[\n";
    bool any = false;
    uint32_t floor_page = ev.floor >> 12;
    // Raising the floor to page 16 (64 KiB) leaves the middle window empty for a low floor;
    // otherwise the last window would overlap the first and write pages twice.
    if (floor_page < 16)
        floor_page = 16;
    // Three windows keep a run from crossing 64 KiB or the region floor. With a floor of 0x98000
    // they are pages 0-15, 16-151 and 152 to the end. With no executed pages the result is an
    // empty JSON array.
    write_window(out, ev, 0, 16, any);
    write_window(out, ev, 16, floor_page, any);
    write_window(out, ev, floor_page, ev.page_words * 32, any);
    out += "\n]\n";
    return out;
}

// The executed pages of [start, end) from an executed-word bitmap (widened by a page on each side).
void executed_pages(uint32_t *out, uint32_t words, const uint32_t *exec, uint32_t start, uint32_t end, bool widen)
{
    std::memset(out, 0, words * sizeof(uint32_t));
    if (end > g_psx_ram_size)
        end = g_psx_ram_size;
    if (start >= end)
        return;
    // end is exclusive, so the last page comes from end - 1; the start >= end test above keeps
    // this from wrapping at 0.
    uint32_t last = (end - 1) >> 12;
    // Widening offers one neighbour on each side, clipped to RAM: a span holding only page 32
    // examines pages 31 to 33. A neighbour is still marked only if something in it was executed,
    // and then it joins the run.
    if (widen && last + 1 < (g_psx_ram_size >> 12))
        ++last;
    uint32_t first = start >> 12;
    if (widen && start > 4095)
        --first;
    for (uint32_t page = first; page <= last; ++page) {
        bool any = false;
        // A 4 KiB page is 1024 words, hence 32 elements of the executed-word bitmap.
        for (uint32_t w = 0; w < 32 && !any; ++w)
            any = exec[page * 32 + w] != 0;
        if (any && (page >> 5) < words)
            out[page >> 5] |= 1u << (page & 31u);
    }
}

// ---- Commit --------------------------------------------------------------------------------------

uint64_t signature_of(const std::string &doc)
{
    return fnv1a64_update(FNV1A64_BASIS, reinterpret_cast<const uint8_t *>(doc.data()), doc.size());
}

std::string hex16(uint64_t v)
{
    char b[17];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
    return b;
}

// The history copy "<path>.d/<sig>.json" (or "-1", "-2" ... when another document has that name):
// its path, or empty with the message printed when it could not be written.
std::string history_copy(const std::string &doc, uint64_t sig)
{
    Store &s = store();
    const fs::path dir = s.path + ".d";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (uint32_t n = 0;; ++n) {
        const fs::path candidate = dir / (n == 0 ? hex16(sig) + ".json" : hex16(sig) + "-" + std::to_string(n) + ".json");
        std::string have, err;
        // symlink_status looks at the name itself, so even a dangling link counts as taken and the
        // next suffix is tried.
        if (fs::exists(fs::symlink_status(candidate, ec))) {
            // An identical copy is reused, so committing the same document again writes no second
            // history file. The one byte beyond the document's size keeps a longer file that
            // merely begins with the same text from matching.
            if (host_read_file_bounded(candidate, doc.size() + 1, have, err) && have == doc)
                return candidate.string();
            // The names tried are the plain one and then the suffixes -1 to -1000; after that the
            // copy fails, and so does the commit.
            if (n >= 1000) {
                std::fprintf(stderr, "velmorath: ERROR: additive capture history write failed: %s\n",
                             candidate.c_str());
                return {};
            }
            continue;
        }
        if (host_create_file_atomic(candidate, doc, err))
            return candidate.string();
        std::fprintf(stderr, "velmorath: ERROR: additive capture history write failed: %s\n", candidate.c_str());
        return {};
    }
}

// Appends one line to the addendum (a "\n" first when its last line was left unfinished).
bool append_addendum(const std::string &line)
{
    Store &s = store();
    const int fd = ::open(s.addendum.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    if (ok) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        std::string text = line;
        // Starts as a newline so that, if the last byte cannot be read, no separator is added.
        if (end > 0) {
            char last = '\n';
            // The first descriptor is write-only, so reading the last byte needs a second one.
            const int rfd = ::open(s.addendum.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (rfd >= 0) {
                if (::pread(rfd, &last, 1, end - 1) != 1)
                    last = '\n';
                ::close(rfd);
            }
            if (last != '\n')
                text.insert(text.begin(), '\n');
        }
        size_t done = 0;
        // write may take only part of the text or be interrupted; the loop goes on from done. A
        // result of 0 counts as failure rather than looping for ever.
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += size_t(n);
        }
        // The system call stands before ok in both lines, so the descriptor is synced and closed
        // even after a failed write, and an earlier failure is kept.
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok)
        std::fprintf(stderr, "velmorath: failed to append overlay capture history %s\n", s.addendum.c_str());
    return ok;
}

// The capture history's and the reports' JSON strings.
void json_string(std::string &out, const std::string &text) { codeload_text::json_string(out, text, true); }

// The document without white space outside its strings; false when it ends inside a string.
bool minify(const std::string &doc, std::string &out)
{
    // escaped marks the character after a backslash, so the quote in \" does not end the string.
    // Dropping the line breaks between tokens is what lets a whole document fit on one addendum
    // line; the text is added after what out already holds.
    bool in_string = false, escaped = false;
    for (const char c : doc) {
        if (in_string) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == '"')
            in_string = true;
        out += c;
    }
    return !in_string;
}

// The addendum record of a new capture (under the commit mutex).
void history_record(const std::string &doc, uint64_t sig, const char *reason)
{
    Store &s = store();
    // Only the record before this one is compared: captures A, A, B, A leave three records.
    if (s.history_written && s.history_last_sig == sig)
        return;
    // The number is used up even if the record then fails, so a gap in the sequence can occur.
    const uint32_t seq = ++s.history_sequence;
    char head[512];
    const char *why = reason && reason[0] ? reason : "snapshot";
    bool persist_failed = false;
    bool appended = false;
    // With a persist directory the document goes to its own file and the addendum line just names
    // it (v2). Without one, or when that file cannot be written, the whole document is put into
    // the line (v1).
    if (!s.persist_dir.empty()) {
        char name[256];
        std::snprintf(name, sizeof name, "%s_%s_%04u_%016llX.json", s.game_id.c_str(), s.session.c_str(), seq,
                      static_cast<unsigned long long>(sig));
        const fs::path persisted = fs::path(s.persist_dir) / name;
        std::string err;
        if (host_write_file_atomic(persisted, doc, err)) {
            // The game id and session are printed without JSON escaping, which relies on
            // overlay_capture_configure_history limiting the characters of the id.
            std::snprintf(head, sizeof head,
                          "{\"schema\":\"velmorath overlay capture addendum v2\",\"game\":\"%s\",\"session\":\"%s\","
                          "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"snapshot\":",
                          s.game_id.c_str(), s.session.c_str(), seq, why, static_cast<unsigned long long>(sig));
            std::string line = head;
            json_string(line, persisted.string());
            line += "}\n";
            appended = append_addendum(line);
        } else {
            std::fprintf(stderr, "velmorath: failed to persist overlay capture snapshot %s\n", persisted.c_str());
            persist_failed = true;
        }
    }
    if (s.persist_dir.empty() || persist_failed) {
        std::snprintf(head, sizeof head,
                      "{\"schema\":\"velmorath overlay capture addendum v1\",\"game\":\"%s\",\"session\":\"%s\","
                      "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"captures\":",
                      s.game_id.c_str(), s.session.c_str(), seq, why, static_cast<unsigned long long>(sig));
        std::string line = head;
        if (minify(doc, line)) {
            line += "}\n";
            appended = append_addendum(line);
        } else {
            std::fprintf(stderr, "velmorath: failed to append overlay capture history %s\n", s.addendum.c_str());
        }
    }
    // The signature is remembered only after full success. If the persist file failed, the same
    // document is recorded again next time, which gives the directory another chance.
    if (appended && !persist_failed) {
        s.history_last_sig = sig;
        s.history_written = true;
    }
}

// Writes and commits one capture: its signature, or 0 (with the file error printed).
uint64_t commit_document(const std::string &doc, const char *reason, uint64_t seq)
{
    Store &s = store();
    const uint64_t sig = signature_of(doc);
    // 0 is the failure value throughout, so a document that hashes to 0 cannot be reported as
    // committed.
    if (sig == 0)
        return 0;
    std::lock_guard<std::mutex> lock(s.commit);
    // The history copy comes before the capture file is replaced, and it is made even for a
    // snapshot too old to replace it.
    const std::string copy = history_copy(doc, sig);
    bool latest_ok = true;
    // If snapshot 9 is already committed, a late snapshot 7 gets its history copy and still
    // succeeds, but the capture file stays at 9. Equality is allowed so that the same snapshot can
    // be committed again.
    if (seq >= s.latest_commit_seq) {
        std::string err;
        latest_ok = host_write_file_atomic(s.path, doc, err);
        if (latest_ok)
            s.latest_commit_seq = seq;
        else
            std::fprintf(stderr, "velmorath: ERROR: latest capture write failed: %s\n", s.path.c_str());
    }
    // A capture that did not reach the capture file is no success: the compiler would read the old one.
    if (copy.empty() || !latest_ok)
        return 0;
    if (s.history_enabled)
        history_record(doc, sig, reason);
    return sig;
}

// The result points into snap and is valid only while snap lives unchanged. Only the RAM mask
// comes from the global.
Evidence evidence_of(const CaptureSnapshot &snap)
{
    return Evidence{snap.ram.data(), snap.ram_size, g_psx_ram_mask, snap.floor, snap.pages.data(),
                    uint32_t(snap.pages.size()), snap.dispatch.data(), snap.seg.data(), snap.exec.data()};
}

// ---- Preserve writer ---------------------------------------------------------------------------------

void preserve_main()
{
    pthread_setname_np(pthread_self(), "ovl-preserve");
    lower_priority();
    Store &s = store();
    std::unique_lock<std::mutex> lock(s.preserve_mutex);
    for (;;) {
        // A stop request alone does not end the loop: the queue is emptied first, and only then
        // does the test below break out.
        s.preserve_cond.wait(lock, [&] { return !s.preserve_queue.empty() || s.preserve_stop; });
        if (s.preserve_queue.empty())
            break;
        CaptureSnapshot *snap = s.preserve_queue.front();
        s.preserve_queue.pop_front();
        // The commit formats, hashes and syncs files, so it runs without the lock; otherwise
        // preserve_enqueue would hold up the main thread for that long. The popped snapshot
        // belongs to this thread meanwhile.
        lock.unlock();
        const uint64_t sig = capture_snapshot_commit(snap, "preserve-outgoing");
        lock.lock();
        if (sig != 0) {
            capture_snapshot_free(snap);
            continue;
        }
        // A snapshot that keeps failing is given up: retried for ever, each would hold a copy of RAM
        // while the queue grew behind it.
        const uint32_t n = ++snap->preserve_retries;
        if (n >= kPreserveMaxAttempts) {
            std::fprintf(stderr, "velmorath: ERROR: outgoing overlay snapshot could not be retained after %u "
                                 "attempts; its evidence is dropped\n", n);
            capture_snapshot_free(snap);
            continue;
        }
        // A failed snapshot goes to the back so that others get their turn. The cap applies only
        // to preserve_enqueue, so a retry is not lost because the queue filled up during the
        // commit.
        s.preserve_queue.push_back(snap);
        // The pauses are 100, 200, 300 and then 1000 ms; the fifth failure drops the snapshot
        // instead.
        const auto wait = std::chrono::milliseconds(n < 4 ? 100 * n : 1000);
        // The condition tests only the stop flag, so a newly queued snapshot does not cut the
        // pause short, but shutdown does. Once stop is set, the remaining retries follow without
        // delay.
        s.preserve_cond.wait_for(lock, wait, [&] { return s.preserve_stop; });
    }
}

// Can be called repeatedly: a writer that exists is kept, and after preserve_writer_stop a new one
// is started. False means the system refused a thread.
bool preserve_writer_start()
{
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.preserve_mutex);
    if (s.preserve_thread.joinable())
        return true;
    s.preserve_stop = false;
    try {
        s.preserve_thread = std::thread(preserve_main);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void preserve_writer_stop()
{
    Store &s = store();
    {
        std::lock_guard<std::mutex> lock(s.preserve_mutex);
        if (!s.preserve_thread.joinable())
            return;
        s.preserve_stop = true;
    }
    s.preserve_cond.notify_all();
    // Joined after the mutex is released, because the writer needs it to finish. On return each
    // queued snapshot has been committed or given up, so this can take as long as the file writes
    // do.
    s.preserve_thread.join();
}

// Hands snap to the preserve writer; false (snap still the caller's) when the queue is full or the
// writer cannot run.
bool preserve_enqueue(CaptureSnapshot *snap)
{
    if (!preserve_writer_start())
        return false;
    Store &s = store();
    {
        std::lock_guard<std::mutex> lock(s.preserve_mutex);
        if (s.preserve_queue.size() >= kPreserveQueueCap)
            return false;
        // Ownership passes here. The writer may free the snapshot as soon as the lock is released,
        // so the caller must not touch it after a true result.
        s.preserve_queue.push_back(snap);
    }
    s.preserve_cond.notify_one();
    return true;
}

// Uses the same offset-to-bit mapping as bit(); end is exclusive.
void clear_word_bits(uint32_t *map, uint32_t start, uint32_t end)
{
    for (uint32_t o = start; o < end; o += 4)
        map[(o >> 7) & 0xFFFFu] &= ~(1u << ((o >> 2) & 31u));
}

} // namespace

// ---- Configuration ------------------------------------------------------------------------------------

int overlay_capture_set_path(const char *path)
{
    const char *p = path && path[0] ? path : "overlay_captures.json";
    const size_t n = std::strlen(p);
    if (n >= kPathCap) {
        std::fprintf(stderr, "velmorath: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    {
        // Commits read the path under this mutex, so a change cannot fall in the middle of one.
        std::lock_guard<std::mutex> lock(store().commit);
        store().path = p;
    }
    // The result can be ignored, since preserve_enqueue tries again to start the writer.
    preserve_writer_start();
    return 1;
}

// The pointer is into the store's own string and holds only until the path is next set or reset.
const char *overlay_capture_path() { return store().path.c_str(); }

void overlay_capture_set_enabled(int on) { store().enabled = on != 0; }

// Call it after overlay_capture_set_path: the addendum's folder is taken from the path as it is
// now, and a later path change does not move it. Each call begins a new session with the sequence
// back at 0.
void overlay_capture_configure_history(int enabled, const char *persist_dir, const char *game_id)
{
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.commit);
    s.history_enabled = enabled != 0;
    s.history_sequence = 0;
    s.history_last_sig = 0;
    s.history_written = false;
    s.persist_dir = persist_dir && persist_dir[0] ? std::string(persist_dir).substr(0, 599) : std::string();
    std::string id = game_id && game_id[0] ? std::string(game_id).substr(0, 63) : std::string("UNKNOWN");
    // The id becomes part of file names and of unescaped JSON, so everything but ASCII letters,
    // digits and '-' turns into '_': "A B.C" becomes "A_B_C".
    for (char &c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
    s.game_id = id;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // The process id keeps two runs that start in the same second from sharing a session name.
    s.session = std::string(stamp) + "-p" + std::to_string(getpid());
    // The addendum sits beside the capture file: "out/caps.json" gives
    // "out/overlay_captures.addendum.jsonl", and a bare file name gives "./".
    const size_t cut = s.path.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string(".") : s.path.substr(0, cut).substr(0, 511);
    s.addendum = folder + "/overlay_captures.addendum.jsonl";
    if (s.history_enabled)
        std::printf("velmorath: durable overlay capture history enabled (%s%s%s)\n", s.addendum.c_str(),
                    s.persist_dir.empty() ? "" : "; immutable dir=", s.persist_dir.c_str());
}

const char *overlay_capture_addendum_path() { return store().addendum.c_str(); }

int overlay_capture_active() { return store().active.load(); }

// ---- Evidence ---------------------------------------------------------------------------------------------

void overlay_capture_on_dma(uint32_t ram_addr, uint32_t length, const uint8_t *bytes)
{
    Store &s = store();
    if (length == 0 || !s.enabled || !bytes)
        return;
    if (!s.active.load()) {
        if (!fntrace_is_game_started())
            return;
        s.active = 1;
    }
    // The table keeps one entry per address, holding the latest bytes. A repeat of the same bytes
    // returns early, so overlay_loader_check_cache runs only when an entry is added or changed.
    for (DmaEntry &e : s.entries) {
        if (e.address != ram_addr)
            continue;
        if (e.bytes.size() == length && std::memcmp(e.bytes.data(), bytes, length) == 0)
            return;
        try {
            e.bytes.assign(bytes, bytes + length);
        } catch (const std::bad_alloc &) {
            return;
        }
        overlay_loader_check_cache();
        return;
    }
    if (s.entries.size() >= kMaxEntries)
        return;
    try {
        s.entries.push_back(DmaEntry{ram_addr, std::vector<uint8_t>(bytes, bytes + length)});
    } catch (const std::bad_alloc &) {
        return;
    }
    overlay_loader_check_cache();
}

uint32_t overlay_capture_count() { return uint32_t(store().entries.size()); }

// Must run before the transfer changes RAM: the snapshot pairs the executed addresses with the
// bytes that are still there. Needs the main thread, since it reads and clears the live bitmaps.
void overlay_capture_before_dma(uint32_t ram_addr, uint32_t length)
{
    Store &s = store();
    if (length == 0 || !s.enabled || s.active.load() != 1)
        return;
    const uint32_t size = g_psx_ram_size;
    // Drops the segment bits, so the kuseg, kseg0 and kseg1 forms of an address reach the same RAM
    // offset.
    const uint32_t a = ram_addr & g_psx_ram_mask & 0x7FFFFFu;
    if (a >= size)
        return;
    // Added in 64 bits so that a huge length cannot wrap; the next line then clips it to the end
    // of RAM.
    const uint64_t end = uint64_t(a) + length;
    const uint32_t last = (end > size ? size : uint32_t(end)) - 1;
    const uint32_t p0 = a >> 12, p1 = last >> 12;
    // Evidence is kept and cleared by whole pages. A transfer of 0x200 bytes to 0x12F00 ends at
    // 0x130FF and so touches pages 0x12 and 0x13: the span is 0x12000 to 0x14000.
    const uint32_t span_lo = p0 * 4096u, span_hi = (p1 + 1) * 4096u;
    bool executed = false;
    // Most of the cost lies in the RAM copy, so a span where nothing was executed returns before
    // it.
    for (uint32_t w = span_lo >> 7; w < (span_hi >> 7) && !executed; ++w)
        executed = g_dirty_ram_exec_pc_bitmap[w] != 0;
    if (!executed)
        return;
    CaptureSnapshot *snap = capture_snapshot_create(span_lo, span_hi);
    // If the snapshot cannot be made or queued, it is freed and a fresh one is committed on this
    // thread, which makes the game wait for the file writes. RAM has not changed in between, so
    // the second snapshot holds the same bytes.
    if (!snap || !preserve_enqueue(snap)) {
        capture_snapshot_free(snap);
        const uint64_t seq = ++s.snapshot_seq;
        uint64_t sig = 0;
        if (CaptureSnapshot *now = capture_snapshot_create(span_lo, span_hi)) {
            now->seq = seq;
            sig = capture_snapshot_commit(now, "preserve-sync-fallback");
            capture_snapshot_free(now);
        }
        if (sig == 0)
            std::fprintf(stderr,
                         "velmorath: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    }
    // The span's evidence now belongs to the preserved capture.
    clear_word_bits(g_dirty_ram_exec_pc_bitmap, span_lo, span_hi);
    clear_word_bits(g_dirty_ram_dispatch_pc_bitmap, span_lo, span_hi);
    for (auto &plane : g_dirty_ram_dispatch_seg_bitmap)
        clear_word_bits(plane, span_lo, span_hi);
    for (uint32_t p = p0; p <= p1; ++p)
        g_dirty_ram_exec_page_bitmap[(p >> 5) & 63u] &= ~(1u << (p & 31u));
}

// ---- Snapshots and writes -------------------------------------------------------------------------------

CaptureSnapshot *capture_snapshot_create(uint32_t start, uint32_t end)
{
    CaptureSnapshot *snap = nullptr;
    try {
        snap = new CaptureSnapshot();
        snap->ram_size = g_psx_ram_size;
        snap->floor = g_overlay_region_floor;
        // All of RAM is copied although only the pages around [start, end) will be written, so a
        // commit can slice it by plain offsets.
        snap->ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
        snap->dispatch.assign(g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_dispatch_pc_bitmap + kDirtyRamWordBitmapWords);
        snap->seg.resize(3 * size_t(kDirtyRamSegPlaneWords));
        for (int i = 0; i < 3; ++i)
            std::memcpy(snap->seg.data() + size_t(i) * kDirtyRamSegPlaneWords, g_dirty_ram_dispatch_seg_bitmap[i],
                        kDirtyRamSegPlaneWords * sizeof(uint32_t));
        snap->exec.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + kDirtyRamWordBitmapWords);
        snap->pages.resize(dirty_ram_get_bitmap_word_count());
    } catch (const std::bad_alloc &) {
        delete snap;
        return nullptr;
    }
    // Computed from the snapshot's own exec copy. The neighbours added by widening are only
    // written out; overlay_capture_before_dma does not clear their evidence.
    executed_pages(snap->pages.data(), uint32_t(snap->pages.size()), snap->exec.data(), start, end, true);
    snap->seq = ++store().snapshot_seq;
    return snap;
}

void capture_snapshot_free(CaptureSnapshot *snapshot) { delete snapshot; }

// Formats and commits without taking ownership, so after a 0 the caller can try again with the
// same snapshot. Running out of memory while formatting also counts as a failed try.
uint64_t capture_snapshot_commit(CaptureSnapshot *snapshot, const char *reason)
{
    if (!snapshot)
        return 0;
    std::string doc;
    try {
        doc = capture_document(evidence_of(*snapshot));
    } catch (const std::bad_alloc &) {
        snapshot->result = 0;
        return 0;
    }
    snapshot->result = commit_document(doc, reason, snapshot->seq);
    return snapshot->result;
}

uint64_t capture_snapshot_result(const CaptureSnapshot *snapshot) { return snapshot ? snapshot->result : 0; }
// Unlike capture_snapshot_result, this and the next accessor need a non-null snapshot. They return
// references so that the caller can keep its retry state in the snapshot.
uint32_t &capture_snapshot_attempts(CaptureSnapshot *snapshot) { return snapshot->attempts; }
uint64_t &capture_snapshot_next_frame(CaptureSnapshot *snapshot) { return snapshot->next_attempt_frame; }

// Writes all evidence in RAM straight from the live arrays, without a RAM copy, so it belongs on
// the main thread and blocks until the files are written. document receives the text only on
// success and is otherwise left empty. The evidence is not cleared.
uint64_t overlay_capture_write_json(std::string *document)
{
    Store &s = store();
    if (document)
        document->clear();
    if (s.active.load() != 1)
        return 0;
    std::vector<uint32_t> pages(dirty_ram_get_bitmap_word_count());
    // The range is already the whole of RAM, so widening would add nothing.
    executed_pages(pages.data(), uint32_t(pages.size()), g_dirty_ram_exec_pc_bitmap, 0, g_psx_ram_size, false);
    // The segment planes live in three arrays; the document reads them as one block.
    std::vector<uint32_t> seg(3 * size_t(kDirtyRamSegPlaneWords));
    for (int i = 0; i < 3; ++i)
        std::memcpy(seg.data() + size_t(i) * kDirtyRamSegPlaneWords, g_dirty_ram_dispatch_seg_bitmap[i],
                    kDirtyRamSegPlaneWords * sizeof(uint32_t));
    const Evidence full{g_psx_ram,    g_psx_ram_size,         g_psx_ram_mask,
                        g_overlay_region_floor, pages.data(), uint32_t(pages.size()),
                        g_dirty_ram_dispatch_pc_bitmap, seg.data(), g_dirty_ram_exec_pc_bitmap};
    const uint64_t seq = ++s.snapshot_seq;
    std::string doc = capture_document(full);
    const uint64_t sig = commit_document(doc, "shutdown-or-manual", seq);
    if (document && sig != 0)
        *document = std::move(doc);
    return sig;
}

void overlay_capture_clear_evidence()
{
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof g_dirty_ram_dispatch_seg_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
}

// ---- Shutdown ------------------------------------------------------------------------------------------------

void overlay_capture_wait_pending()
{
    // Takes over the periodic capture's snapshot, if there is one. A committed one is just freed;
    // a failed one goes to the preserve writer for more tries.
    if (CaptureSnapshot *held = overlay_autocapture_release_job()) {
        if (held->result != 0 || !preserve_enqueue(held)) {
            if (held->result == 0)
                std::fprintf(stderr,
                             "velmorath: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            capture_snapshot_free(held);
        }
    }
    // Comes after the enqueue because stopping is what drains the queue; the snapshot handed over
    // above gets its retries before this returns.
    preserve_writer_stop();
}

void overlay_capture_reset()
{
    // The writer is stopped before the commit mutex is taken. Joining it with that mutex held
    // would deadlock as soon as it tried to commit.
    preserve_writer_stop();
    Store &s = store();
    for (CaptureSnapshot *snap : s.preserve_queue)
        capture_snapshot_free(snap);
    s.preserve_queue.clear();
    std::lock_guard<std::mutex> lock(s.commit);
    s.path = "overlay_captures.json";
    s.enabled = 0;
    s.active = 0;
    s.entries.clear();
    s.history_enabled = 0;
    s.persist_dir.clear();
    s.game_id = "UNKNOWN";
    s.session.clear();
    s.addendum.clear();
    s.history_sequence = 0;
    s.history_last_sig = 0;
    s.history_written = false;
    // snapshot_seq keeps counting across a reset; with this back at 0, the next capture is free to
    // replace the capture file.
    s.latest_commit_seq = 0;
}
