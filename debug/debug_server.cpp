// debug_server: the listener, the I/O thread, the hand-over of one request at a time to the
// emulator thread, the reply buffer and the command registry.
// Threads: the I/O thread "psx-dbg-io" owns every socket; it serves many connections at once with
// poll(2), so an idle or slow client never holds the others up (each has a read deadline and a send
// deadline). The emulator thread runs every command. They share only the request slot, under
// s.rt->mutex: the I/O thread posts a parsed request, the emulator takes it, runs it into its own
// reply buffer and swaps that buffer into the slot, so the reply is sent with no lock held.
#include "debug/debug_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "debug/crash_trace.h"
#include "debug/debug_commands.h"
#include "debug/debug_history.h"
#include "debug/debug_request.h"
#include "debug/png_writer.h"
#include "debug/recorders.h"
#include "debug/samplers.h"
#include "debug/rings.h"
#include "platform/atomic_file.h"
#include "runtime/core/cycles.h"
#include "runtime/core/ls_shadow.h"

namespace {

constexpr int kDefaultPort = 4370;
constexpr int kBacklog = 16;
constexpr int kMaxClients = 32;
std::atomic<int64_t> s_read_deadline_ms{5000}; // from accept to a whole request line
std::atomic<int64_t> s_busy_ms{30000};       // a request the emulator has not answered by then
constexpr int64_t kSendStallMs = 2000;     // a client that takes no reply bytes for this long
constexpr int64_t kSendTotalMs = 15000;    // the longest a reply may take to send
constexpr int64_t kLingerMs = 1000;        // reading what a client still sends after its reply
constexpr int64_t kQuitWaitMs = 5000;      // quit waits this long for its reply to leave
constexpr size_t kReplyCap = size_t(64) << 20;
constexpr size_t kSendPiece = size_t(1) << 20;

const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum SlotState { kSlotIdle = 0, kSlotPosted, kSlotRunning, kSlotReady };

enum ClientPhase { kFree = 0, kReading, kQueued, kSending, kDraining };

struct Client {
    int fd = -1;
    ClientPhase phase = kFree;
    std::string in;              // the request line read so far
    int64_t deadline = 0;        // of the phase: read, busy, send total, linger
    int64_t last_progress = 0;   // last time reply bytes left (sending)
    int64_t send_start = 0;
    uint64_t accepted = 0;       // order in which the connection was taken
    uint64_t seq = 0;            // request number while queued; 0 otherwise
    bool posted = false;         // the request is in the slot
    std::unique_ptr<DebugRequest> req;
    std::string out;
    size_t out_off = 0;
};

// State both threads reach; allocated by debug_server_init, never freed (the process ends first).
struct Runtime {
    std::mutex mutex;                 // guards the slot fields and sent_seq
    std::condition_variable sent_cv;  // a reply finished sending (quit waits for its own)
    SlotState state = kSlotIdle;
    uint64_t slot_seq = 0;            // request in the slot
    bool withdrawn = false;           // its client was answered "busy"; the reply is dropped
    std::unique_ptr<DebugRequest> slot_req;
    std::string slot_reply;
    uint64_t sent_seq = 0;            // newest request whose reply has been sent
    int wake_fd = -1;                 // eventfd: the emulator's reply is ready; shutdown
    pthread_t thread{};
    bool thread_started = false;
    Client clients[kMaxClients];      // I/O thread only
    uint64_t next_seq = 0;            // I/O thread only
    uint64_t accepts = 0;             // I/O thread only
};

struct ServerState {
    int port = kDefaultPort;
    int listen_fd = -1;
    int listen_err = 0;
    std::atomic<int> io_running{0};
    std::atomic<int> pending{0};      // a request waits in the slot (read without the mutex)
    Runtime *rt = nullptr;
    bool in_command = false;          // emulator thread: a handler runs
    bool reply_overflow = false;      // the reply passed its cap
    std::string reply;                // emulator thread: the reply being built
    uint64_t quit_seq = 0;            // the quit command ran for this request
    bool quit_requested = false;
    std::atomic<uint64_t> stall_ms{0};
    std::atomic<uint64_t> drops{0};
    std::filesystem::path *output_folder = nullptr;
};

ServerState s;

// The output folder's cap: clients write pictures and dumps in a loop, and the folder must not be
// able to fill the disk.
constexpr uint64_t kOutputCapBytes = uint64_t(256) << 20;
constexpr uint64_t kOutputCapFiles = 4096;
// A folder with more entries than this is not walked to the end; it counts as full.
constexpr uint64_t kOutputWalkCap = 65536;

// Writers in the output folder (emulator thread, presenting threads).
std::mutex s_output_mutex;

struct OutputUsage {
    uint64_t bytes = 0; // sizes of the regular files (links are not followed)
    uint64_t files = 0;
    bool walk_cut = false;
};

std::filesystem::path output_base()
{
    return s.output_folder ? *s.output_folder : std::filesystem::path("debug_output");
}

// Running totals of the folder, so that a write does not walk it: counted by one walk, kept by the
// writes themselves, and counted again once anything else changed the folder (a client or a player
// removing files, a file grown in place), which inotify tells. Under s_output_mutex.
struct OutputTotals {
    std::filesystem::path base; // the folder counted
    OutputUsage used;
    bool valid = false;    // used is the folder's now, unless an event says otherwise
    bool watched = false;  // every folder of the last walk is watched
    int notify = -1;       // inotify descriptor, -1 when none could be had (every write walks then)
};
OutputTotals s_totals;
std::atomic<uint64_t> s_output_walks{0};

constexpr uint32_t kOutputEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF;

bool watch_output_folder(const std::filesystem::path &dir)
{
    return s_totals.notify >= 0 &&
           ::inotify_add_watch(s_totals.notify, dir.c_str(), kOutputEvents | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0;
}

// Reads the events waiting; true when there was one (or the queue overflowed).
bool output_events_pending()
{
    if (s_totals.notify < 0)
        return false;
    alignas(struct inotify_event) char buf[16384];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(s_totals.notify, buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

void output_usage(const std::filesystem::path &base, OutputUsage &used)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool watched = s_totals.notify >= 0;
    if (fs::is_directory(fs::symlink_status(base, ec)))
        watched = watch_output_folder(base) && watched;
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
    uint64_t entries = 0;
    for (; !ec && it != end; it.increment(ec)) {
        if (++entries > kOutputWalkCap) {
            used.walk_cut = true;
            s_totals.watched = false;
            return;
        }
        std::error_code fec;
        const fs::file_status st = it->symlink_status(fec);
        if (fs::is_directory(st))
            watched = watch_output_folder(it->path()) && watched;
        if (!fs::is_regular_file(st))
            continue;
        const uintmax_t size = it->file_size(fec);
        used.bytes += fec ? 0 : uint64_t(size);
        ++used.files;
    }
    s_totals.watched = watched && !ec;
}

// The folder's use now: the running totals, or a walk when they cannot be trusted.
void output_usage_now(const std::filesystem::path &base, OutputUsage &used)
{
    if (s_totals.base != base) {
        if (s_totals.notify >= 0)
            ::close(s_totals.notify);
        s_totals = OutputTotals{};
        s_totals.base = base;
        s_totals.notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (output_events_pending())
        s_totals.valid = false;
    if (!s_totals.valid) {
        s_totals.used = OutputUsage{};
        output_usage(base, s_totals.used);
        s_output_walks.fetch_add(1, std::memory_order_relaxed);
        // A change made during the walk stays queued: the next write counts again.
        s_totals.valid = s_totals.watched;
    }
    used = s_totals.used;
}

// After a write of rel: its folders are watched (made now, perhaps) and the totals take its size.
void output_written(const std::filesystem::path &base, const std::filesystem::path &rel, uint64_t bytes_after,
                    bool replaced)
{
    bool watched = watch_output_folder(base);
    std::filesystem::path dir = base;
    for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
        dir /= *part;
        watched = watch_output_folder(dir) && watched;
    }
    // What the queue holds now is this write's own doing.
    output_events_pending();
    s_totals.used.bytes = bytes_after;
    s_totals.used.files += replaced ? 0 : 1;
    s_totals.valid = s_totals.valid && s_totals.watched && watched;
}

// ---- Registry ----

constexpr int kMaxFamilies = 64;
const DebugCommandFamily *s_families[kMaxFamilies];
int s_family_count = 0;

// The debug library's own families, always present.
const DebugCommandFamily *(*const kOwnFamilies[])() = {
    debug_server_family,
    debug_memory_family,
    debug_history_family,
    debug_samplers_family,
    debug_trace_family,
    debug_dma_family,
    debug_dirty_ram_family,
    debug_call_trace_family,
    debug_input_family,
    debug_freeze_check_family,
    debug_dispatch_family,
    debug_insn_freeze_family,
};

DebugHandler find_handler(const char *name)
{
    for (const auto family : kOwnFamilies) {
        const DebugCommandFamily *f = family();
        for (uint32_t i = 0; i < f->count; ++i)
            if (std::strcmp(f->commands[i].name, name) == 0)
                return f->commands[i].handler;
    }
    for (int k = 0; k < s_family_count; ++k) {
        const DebugCommandFamily *f = s_families[k];
        for (uint32_t i = 0; i < f->count; ++i)
            if (std::strcmp(f->commands[i].name, name) == 0)
                return f->commands[i].handler;
    }
    return nullptr;
}

// ---- Running a request on the emulator thread ----

void run_request(const DebugRequest &req)
{
    s.reply.clear();
    s.reply_overflow = false;
    s.in_command = true;
    if (DebugHandler handler = find_handler(req.cmd)) {
        // Diagnostic reads must not disturb the lockstep comparison's load/store shadow.
        ls_suppress_begin();
        handler(req);
        ls_suppress_end();
        // A command may have set any device's state without a register access.
        psx_devices_deadlines_changed();
    } else {
        debug_server_send_error(req.id, "unknown command");
    }
    s.in_command = false;
    if (s.reply_overflow) {
        s.reply.clear();
        s.in_command = true;
        debug_server_send_error(req.id, "reply larger than 64 MiB");
        s.in_command = false;
    }
}

void append_reply(const char *text, size_t len)
{
    if (!s.in_command || s.reply_overflow)
        return;
    if (s.reply.size() + len + 1 > kReplyCap) {
        s.reply_overflow = true;
        return;
    }
    s.reply.append(text, len);
    s.reply += '\n';
}

void wake_io()
{
    if (!s.rt || s.rt->wake_fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter still wakes the thread, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = write(s.rt->wake_fd, &one, sizeof one);
}

[[noreturn]] void finish_quit()
{
    Runtime *rt = s.rt;
    {
        std::unique_lock<std::mutex> lock(rt->mutex);
        rt->sent_cv.wait_for(lock, std::chrono::milliseconds(kQuitWaitMs),
                             [rt] { return rt->sent_seq >= s.quit_seq; });
    }
    psx_crash_trace_set_exit_origin("tcp_quit");
    debug_server_shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
}

// ---- I/O thread ----

void close_client(Client &c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.phase = kFree;
    c.in.clear();
    c.in.shrink_to_fit();
    c.out = std::string();
    c.out_off = 0;
    c.req.reset();
    c.seq = 0;
    c.posted = false;
}

void start_reply(Client &c, std::string text, int64_t now)
{
    c.out = std::move(text);
    c.out_off = 0;
    c.phase = kSending;
    c.send_start = now;
    c.last_progress = now;
    c.deadline = now + kSendTotalMs;
}

void start_drain(Client &c, int64_t now)
{
    // The half-close sends the end of the reply at once; reading on until the client closes keeps
    // its unread bytes from turning our close into a reset that could discard the reply.
    shutdown(c.fd, SHUT_WR);
    c.phase = kDraining;
    c.deadline = now + kLingerMs;
}

// A line with nothing in it (a bare CRLF included) asks nothing and gets no bytes.
bool blank_line(std::string_view line) { return line.empty() || line == "\r"; }

void line_complete(Runtime &rt, Client &c, std::string_view line, int64_t now)
{
    if (blank_line(line)) {
        start_drain(c, now);
        return;
    }
    auto req = std::make_unique<DebugRequest>();
    std::string err;
    if (!debug_request_parse(line, *req, err)) {
        start_reply(c, "{\"id\":" + std::to_string(req->id) + ",\"ok\":false,\"error\":" + debug_json_quote(err) + "}\n",
                    now);
        return;
    }
    if (req->json && std::strcmp(req->cmd, "ping") == 0) {
        // Answered without the emulator, so a live server with a stuck emulator can be told from a
        // dead process.
        start_reply(c, kPong, now);
        return;
    }
    c.req = std::move(req);
    c.seq = ++rt.next_seq;
    c.posted = false;
    c.phase = kQueued;
    c.deadline = now + s_busy_ms;
}

void read_client(Runtime &rt, Client &c, int64_t now)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            close_client(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close_client(c);
            return;
        }
        if (c.phase == kDraining)
            continue;
        const char *nl = static_cast<const char *>(std::memchr(buf, '\n', size_t(n)));
        const size_t take = nl ? size_t(nl - buf) : size_t(n);
        if (c.in.size() + take > kDebugMaxLine) {
            start_reply(c, "{\"id\":0,\"ok\":false,\"error\":\"request line longer than 8191 bytes\"}\n", now);
            return;
        }
        c.in.append(buf, take);
        if (nl) {
            // Bytes after the first line break are not read as another request.
            std::string line = std::move(c.in);
            c.in.clear();
            line_complete(rt, c, line, now);
            return;
        }
    }
}

void write_client(Runtime &rt, Client &c, int64_t now)
{
    while (c.out_off < c.out.size()) {
        const size_t piece = std::min(kSendPiece, c.out.size() - c.out_off);
        const ssize_t n = send(c.fd, c.out.data() + c.out_off, piece, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            s.drops.fetch_add(1);
            close_client(c);
            return;
        }
        c.out_off += size_t(n);
        c.last_progress = now;
    }
    s.stall_ms.fetch_add(uint64_t(now - c.send_start));
    if (c.seq) {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (c.seq > rt.sent_seq)
            rt.sent_seq = c.seq;
        rt.sent_cv.notify_all();
    }
    c.seq = 0;
    c.out = std::string();
    c.out_off = 0;
    start_drain(c, now);
}

// Moves a ready reply to its client and posts the oldest queued request into a free slot.
void exchange_with_emulator(Runtime &rt, int64_t now)
{
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.state == kSlotReady) {
        for (Client &c : rt.clients) {
            if (c.phase == kQueued && c.posted && c.seq == rt.slot_seq) {
                std::string reply;
                reply.swap(rt.slot_reply);
                const uint64_t seq = c.seq;
                start_reply(c, std::move(reply), now);
                c.seq = seq;
                break;
            }
        }
        rt.slot_reply.clear();
        rt.state = kSlotIdle;
    }
    if (rt.state != kSlotIdle)
        return;
    Client *oldest = nullptr;
    for (Client &c : rt.clients)
        if (c.phase == kQueued && !c.posted && (!oldest || c.seq < oldest->seq))
            oldest = &c;
    if (!oldest)
        return;
    rt.slot_req = std::move(oldest->req);
    rt.slot_seq = oldest->seq;
    rt.withdrawn = false;
    rt.state = kSlotPosted;
    oldest->posted = true;
    s.pending.store(1, std::memory_order_release);
}

// A queued request past its deadline: taken back when the emulator has not started it (so it never
// runs later), its reply dropped when it has; the client is told the emulator is busy.
void answer_busy(Runtime &rt, Client &c, int64_t now)
{
    if (c.posted) {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (rt.slot_seq == c.seq) {
            if (rt.state == kSlotPosted) {
                rt.state = kSlotIdle;
                rt.slot_req.reset();
                s.pending.store(0, std::memory_order_release);
            } else if (rt.state == kSlotRunning) {
                rt.withdrawn = true;
            } else if (rt.state == kSlotReady) {
                // The reply came in the same instant; send it after all.
                return;
            }
        }
    }
    c.req.reset();
    c.posted = false;
    c.seq = 0;
    start_reply(c, kBusy, now);
}

// The client given up for a new connection when every place is taken: idle connections must not
// lock the others out until their read deadline. Those that have sent nothing go first, then those
// part-way through a line, then those lingering after their reply; the longest-connected first.
// Null when every client waits for or takes a reply.
Client *evictable_client(Runtime &rt)
{
    auto rank = [](const Client &c) {
        if (c.phase == kReading)
            return c.in.empty() ? 3 : 2;
        return c.phase == kDraining ? 1 : 0;
    };
    Client *best = nullptr;
    for (Client &c : rt.clients) {
        if (rank(c) == 0)
            continue;
        if (!best || rank(c) > rank(*best) || (rank(c) == rank(*best) && c.accepted < best->accepted))
            best = &c;
    }
    return best;
}

Client *free_client(Runtime &rt)
{
    for (Client &c : rt.clients)
        if (c.phase == kFree)
            return &c;
    return nullptr;
}

void accept_clients(Runtime &rt, int64_t now)
{
    for (;;) {
        Client *slot = free_client(rt);
        if (!slot && !evictable_client(rt))
            return;
        const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!slot) {
            slot = evictable_client(rt);
            close_client(*slot);
        }
        slot->fd = fd;
        slot->phase = kReading;
        slot->accepted = ++rt.accepts;
        slot->deadline = now + s_read_deadline_ms;
    }
}

void *io_thread_main(void *)
{
    pthread_setname_np(pthread_self(), "psx-dbg-io");
    Runtime &rt = *s.rt;
    std::vector<pollfd> fds;
    std::vector<Client *> owners;
    while (s.io_running.load()) {
        int64_t now = now_ms();
        fds.clear();
        owners.clear();
        bool room = false;
        int64_t next_deadline = now + 200;
        for (Client &c : rt.clients) {
            if (c.phase == kFree) {
                room = true;
                continue;
            }
            if (c.deadline < next_deadline)
                next_deadline = c.deadline;
            if (c.phase == kSending && c.last_progress + kSendStallMs < next_deadline)
                next_deadline = c.last_progress + kSendStallMs;
            if (c.phase == kQueued)
                continue;
            fds.push_back({c.fd, short(c.phase == kSending ? POLLOUT : POLLIN), 0});
            owners.push_back(&c);
        }
        fds.push_back({rt.wake_fd, POLLIN, 0});
        owners.push_back(nullptr);
        if (room || evictable_client(rt)) {
            fds.push_back({s.listen_fd, POLLIN, 0});
            owners.push_back(nullptr);
        }
        const int64_t wait = next_deadline > now ? next_deadline - now : 0;
        const int ready = poll(fds.data(), nfds_t(fds.size()), int(wait));
        if (ready < 0 && errno != EINTR) {
            usleep(5000);
            continue;
        }
        now = now_ms();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == rt.wake_fd) {
                uint64_t count;
                [[maybe_unused]] const ssize_t n = read(rt.wake_fd, &count, sizeof count);
                continue;
            }
            if (fds[i].fd == s.listen_fd && !owners[i]) {
                accept_clients(rt, now);
                continue;
            }
            Client &c = *owners[i];
            if (c.phase == kSending)
                write_client(rt, c, now);
            else if (c.phase == kReading || c.phase == kDraining)
                read_client(rt, c, now);
        }
        exchange_with_emulator(rt, now);
        for (Client &c : rt.clients) {
            if (c.phase == kFree)
                continue;
            const bool stalled = c.phase == kSending && now - c.last_progress >= kSendStallMs;
            if (now < c.deadline && !stalled)
                continue;
            if (c.phase == kQueued) {
                answer_busy(rt, c, now);
                continue;
            }
            if (c.phase == kSending)
                s.drops.fetch_add(1);
            close_client(c);
        }
        exchange_with_emulator(rt, now);
    }
    for (Client &c : rt.clients)
        close_client(c);
    return nullptr;
}

bool open_listener(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        s.listen_err = errno;
        std::printf("velmorath: debug server socket() FAILED (%s)\n", std::strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // Loopback only: the server reads and writes guest memory and files for whoever connects.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        s.listen_err = errno;
        std::printf("velmorath: debug server bind(%d) FAILED (%s)\n", port, std::strerror(errno));
        close(fd);
        return false;
    }
    if (listen(fd, kBacklog) != 0) {
        s.listen_err = errno;
        std::printf("velmorath: debug server listen(%d) FAILED (%s)\n", port, std::strerror(errno));
        close(fd);
        return false;
    }
    s.listen_fd = fd;
    s.listen_err = 0;
    return true;
}

// PSX_DEBUG_READ_DEADLINE_MS (1 to 3,600,000): how long a client may take over its request line, so that a
// session can tell a client given up for a newcomer from one given up at its deadline.
void read_deadline_from_env()
{
    const char *v = std::getenv("PSX_DEBUG_READ_DEADLINE_MS");
    if (!v || !*v)
        return;
    char *end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end == v || *end || ms < 1 || ms > 3600000) {
        std::fprintf(stderr, "velmorath: PSX_DEBUG_READ_DEADLINE_MS=%s is not 1 to 3600000 ms; the read deadline "
                             "stays %lld ms\n", v, static_cast<long long>(s_read_deadline_ms.load()));
        return;
    }
    s_read_deadline_ms = ms;
}

} // namespace

// ---- Server ----

void debug_server_init(int port)
{
    if (port > 0 && port <= 65535)
        s.port = port;
    debug_server_read_env();
    read_deadline_from_env();
    debug_recorders_init();
    debug_input_start();
    if (s.listen_fd >= 0)
        return;
    if (!open_listener(s.port))
        return;
    std::printf("velmorath: debug server LISTENING on 127.0.0.1:%d\n", s.port);
    std::fflush(stdout);
    if (!s.rt)
        s.rt = new Runtime;
    if (s.rt->wake_fd < 0)
        s.rt->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.reply.reserve(size_t(64) << 10);
    if (s.rt->wake_fd >= 0) {
        s.io_running.store(1);
        if (pthread_create(&s.rt->thread, nullptr, io_thread_main, nullptr) == 0)
            s.rt->thread_started = true;
        else
            s.io_running.store(0);
    }
    debug_history_start();
}

void debug_server_shutdown()
{
    if (!s.rt)
        return;
    s.io_running.store(0);
    if (s.rt->thread_started) {
        wake_io();
        pthread_join(s.rt->thread, nullptr);
        s.rt->thread_started = false;
    }
    {
        std::lock_guard<std::mutex> lock(s.rt->mutex);
        s.rt->state = kSlotIdle;
        s.rt->slot_req.reset();
        s.rt->slot_reply = std::string();
        s.pending.store(0);
    }
    if (s.listen_fd >= 0)
        close(s.listen_fd);
    s.listen_fd = -1;
}

void debug_server_poll()
{
    psx_crash_trace_soft_exit_check();
    starvation_watchdog_heartbeat();
    if (!s.pending.load(std::memory_order_acquire) || s.in_command)
        return;
    Runtime &rt = *s.rt;
    std::unique_ptr<DebugRequest> req;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (rt.state != kSlotPosted)
            return;
        req = std::move(rt.slot_req);
        seq = rt.slot_seq;
        rt.state = kSlotRunning;
        s.pending.store(0, std::memory_order_relaxed);
    }
    s.quit_requested = false;
    run_request(*req);
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (rt.slot_seq == seq && rt.state == kSlotRunning) {
            if (rt.withdrawn) {
                rt.state = kSlotIdle;
            } else {
                rt.slot_reply.swap(s.reply);
                rt.state = kSlotReady;
            }
        }
    }
    s.reply.clear();
    wake_io();
    if (s.quit_requested) {
        s.quit_seq = seq;
        finish_quit();
    }
}

void debug_server_get_status(int *listening, int *port, int *last_error)
{
    if (listening)
        *listening = s.listen_fd >= 0 ? 1 : 0;
    if (port)
        *port = s.port;
    if (last_error)
        *last_error = s.listen_err;
}

uint64_t debug_server_get_tcp_stall_ms() { return s.stall_ms.load(); }

uint64_t debug_server_get_tcp_drops() { return s.drops.load(); }

std::filesystem::path debug_server_output_folder() { return output_base(); }

uint64_t debug_server_output_walks() { return s_output_walks.load(std::memory_order_relaxed); }

void debug_server_set_output_folder(const std::filesystem::path &folder)
{
    if (!s.output_folder)
        s.output_folder = new std::filesystem::path;
    *s.output_folder = folder;
}

bool debug_server_output_path(std::string_view client_path, std::filesystem::path &out, std::string &err)
{
    const std::string shown(client_path.substr(0, 511));
    if (client_path.empty() || client_path.size() > 511) {
        err = shown + ": " + (client_path.empty() ? "empty path" : "path longer than 511 bytes");
        return false;
    }
    if (client_path.find('\0') != std::string_view::npos) {
        err = shown + ": path holds a NUL byte";
        return false;
    }
    const std::filesystem::path rel(client_path);
    if (rel.is_absolute() || client_path.front() == '/') {
        err = shown + ": absolute paths are refused (paths are relative to the debug output folder)";
        return false;
    }
    for (const std::filesystem::path &part : rel) {
        if (part == "..") {
            err = shown + ": \"..\" is refused (paths stay inside the debug output folder)";
            return false;
        }
    }
    if (!rel.has_filename() || rel.filename() == ".") {
        err = shown + ": names a folder, not a file";
        return false;
    }
    out = output_base() / rel;
    return true;
}

bool debug_server_write_output(std::string_view client_path, const std::string &bytes, std::filesystem::path &out,
                               std::string &err)
{
    if (!debug_server_output_path(client_path, out, err))
        return false;
    const std::filesystem::path base = output_base();
    const std::filesystem::path rel = std::filesystem::path(client_path).lexically_normal();
    // One writer at a time, so that two cannot both pass the cap with room for one.
    std::lock_guard<std::mutex> lock(s_output_mutex);
    OutputUsage used;
    output_usage_now(base, used);
    struct stat old;
    const bool replaces = ::lstat(out.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const uint64_t after = used.bytes - (replaces ? std::min<uint64_t>(uint64_t(old.st_size), used.bytes) : 0) +
                           bytes.size();
    if (used.walk_cut || after > kOutputCapBytes || (!replaces && used.files >= kOutputCapFiles)) {
        err = out.string() + ": the debug output folder " + base.string() + " is full (" +
              std::to_string(used.bytes >> 20) + " MiB in " + std::to_string(used.files) + " files; it holds at most " +
              std::to_string(kOutputCapBytes >> 20) + " MiB and " + std::to_string(kOutputCapFiles) +
              " files): remove files from it";
        return false;
    }
    if (!host_write_file_confined(base, rel, bytes, err)) {
        s_totals.valid = false; // folders may have been made on the way
        return false;
    }
    output_written(base, rel, after, replaces);
    return true;
}

bool debug_server_make_output_folder(std::string_view client_path, std::filesystem::path &out, std::string &err)
{
    // A folder may be named with a closing slash; the name rules are a file's.
    while (client_path.size() > 1 && client_path.back() == '/')
        client_path.remove_suffix(1);
    if (!debug_server_output_path(client_path, out, err))
        return false;
    std::lock_guard<std::mutex> lock(s_output_mutex);
    s_totals.valid = false; // the next write counts the folder again, watching the new ones
    return host_make_folder_confined(output_base(), std::filesystem::path(client_path).lexically_normal(), err);
}

bool debug_server_write_png(std::string_view client_path, const uint8_t *rgb, uint32_t width, uint32_t height,
                            std::filesystem::path &out, std::string &err)
{
    std::string png;
    if (!png_encode_rgb(rgb, width, height, png)) {
        err = std::string(client_path.substr(0, 511)) + ": cannot encode the picture";
        return false;
    }
    return debug_server_write_output(client_path, png, out, err);
}

void debug_server_set_deadlines(int64_t read_ms, int64_t busy_ms)
{
    if (read_ms > 0)
        s_read_deadline_ms = read_ms;
    if (busy_ms > 0)
        s_busy_ms = busy_ms;
}

void debug_server_run_line(std::string_view line, std::string &reply)
{
    reply.clear();
    if (s.in_command)
        return;
    const size_t nl = line.find('\n');
    if (nl != std::string_view::npos)
        line = line.substr(0, nl);
    if (blank_line(line))
        return;
    DebugRequest req;
    std::string err;
    if (!debug_request_parse(line, req, err)) {
        reply = "{\"id\":" + std::to_string(req.id) + ",\"ok\":false,\"error\":" + debug_json_quote(err) + "}\n";
        return;
    }
    if (req.json && std::strcmp(req.cmd, "ping") == 0) {
        reply = kPong;
        return;
    }
    s.quit_requested = false;
    run_request(req);
    reply.swap(s.reply);
    s.reply.clear();
    // Without a connection there is no one to hand the reply to first: quit only answers here.
    s.quit_requested = false;
}

void debug_server_request_quit() { s.quit_requested = true; }

bool debug_server_quit_pending() { return s.quit_requested; }

// ---- Registry ----

bool debug_server_register_family(const DebugCommandFamily *family, std::string &err)
{
    if (!family || !family->commands) {
        err = "debug command family: null table";
        return false;
    }
    for (int k = 0; k < s_family_count; ++k) {
        if (s_families[k] == family)
            return true;
    }
    if (s_family_count == kMaxFamilies) {
        err = std::string("debug command family ") + family->name + ": too many families";
        return false;
    }
    for (uint32_t i = 0; i < family->count; ++i) {
        const char *name = family->commands[i].name;
        bool twice = find_handler(name) != nullptr;
        for (uint32_t j = 0; j < i && !twice; ++j)
            twice = std::strcmp(family->commands[j].name, name) == 0;
        if (twice) {
            err = std::string("debug command family ") + family->name + ": command \"" + name + "\" exists already";
            return false;
        }
    }
    s_families[s_family_count++] = family;
    return true;
}

void debug_server_clear_families() { s_family_count = 0; }

// ---- Reply writers ----

void debug_server_send_line(std::string_view text) { append_reply(text.data(), text.size()); }

// printf-formatted text appended to out: a short text through a local buffer, a long one formatted
// again at its size. False (nothing appended) when the format fails.
static bool vappend(std::string &out, const char *fmt, va_list ap)
{
    char local[2048];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(local, sizeof local, fmt, ap);
    if (n < 0) {
        va_end(again);
        return false;
    }
    if (size_t(n) < sizeof local) {
        out.append(local, size_t(n));
        va_end(again);
        return true;
    }
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
    va_end(again);
    out.resize(at + size_t(n));
    return true;
}

void debug_server_send_fmt(const char *fmt, ...)
{
    if (!s.in_command)
        return;
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    const bool ok = vappend(text, fmt, ap);
    va_end(ap);
    if (ok)
        append_reply(text.data(), text.size());
}

void debug_server_send_ok(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

void debug_server_send_error(int32_t id, std::string_view text)
{
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + debug_json_quote(text) + "}";
    append_reply(line.data(), line.size());
}

void debug_reply_ok(const DebugRequest &req) { debug_server_send_ok(debug_request_id(req)); }

void debug_reply_error(const DebugRequest &req, std::string_view text) { debug_server_send_error(debug_request_id(req), text); }

std::string debug_reply_head(const DebugRequest &req)
{
    return "{\"id\":" + std::to_string(debug_request_id(req)) + ",\"ok\":true";
}

void debug_reply_object(const DebugRequest &req, std::string_view body)
{
    std::string line = debug_reply_head(req);
    line.append(body);
    line += '}';
    append_reply(line.data(), line.size());
}

void debug_reply_append(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vappend(out, fmt, ap);
    va_end(ap);
}

// ---- The CPU record ----

uint32_t debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }

uint32_t debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

void debug_server_set_cpu(CPUState *cpu)
{
    debug_cpu_ptr = cpu;
    guest_cycle_profile_install();
}

void debug_recorders_init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    trace_rings_start();
    hot_path_start();
    pc_probe_arm_from_env();
    hot_cyc_watch_arm_from_env();
}
