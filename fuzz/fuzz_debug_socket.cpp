// The debug server's socket framing: the real listener and I/O thread on 127.0.0.1, with this
// program as the emulator thread that serves the requests. The input is a script over four client
// connections; each step is a byte h (connection h & 3, kind (h >> 2) & 3, and bit 4 to serve the
// emulator once after the step):
//   kind 0: send the next byte + 1 bytes that follow;   kind 1: send a run (2-byte count, 1 byte);
//   kind 2: close the connection's sending side;         kind 3: drop it and open a fresh one.
// At the end every connection closes its sending side and is read to its end. Whatever the pieces
// and their interleaving, each connection is answered for its first line alone, exactly as the
// same line run without sockets is answered: nothing for an empty line or a line without its
// break, one refusal for a line over the bound, and the command's reply otherwise (compared
// exactly when only one request of the script reaches the emulator, since commands share state;
// as lines of JSON when several do). The server stays up for the next script.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "debug/debug_request.h"
#include "debug/debug_server.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/memory.h"

namespace {

constexpr int kSlots = 4;
constexpr size_t kMaxSentPerConnection = 24576; // past the line bound, with room for what follows

CPUState g_cpu;
int g_port = 0;

struct Conn {
    std::string sent;        // every byte the script sends on it
    bool write_closed = false;
    bool dropped = false;
    // While the script runs:
    int fd = -1;
    size_t sent_off = 0;     // bytes of sent that have left
    std::string reply;
    bool eof = false;
};

struct Step {
    int slot, kind;
    bool serve;
    std::string bytes;
};

// The script as steps, and each connection's bytes, before anything is sent.
void plan(const uint8_t *data, size_t size, std::vector<Step> &steps, std::vector<Conn> &conns)
{
    int current[kSlots] = {-1, -1, -1, -1};
    size_t i = 0;
    auto conn_of = [&](int slot) -> Conn & {
        if (current[slot] < 0) {
            current[slot] = int(conns.size());
            conns.emplace_back();
        }
        return conns[size_t(current[slot])];
    };
    while (i < size) {
        const uint8_t h = data[i++];
        Step st{h & 3, (h >> 2) & 3, (h & 0x10) != 0, {}};
        if (st.kind == 0) {
            const size_t n = i < size ? size_t(data[i++]) + 1 : 0;
            st.bytes.assign(reinterpret_cast<const char *>(data + i), std::min(n, size - i));
            i += st.bytes.size();
        } else if (st.kind == 1) {
            size_t n = 0;
            uint8_t v = 0;
            if (i + 3 <= size) {
                n = size_t(data[i]) | size_t(data[i + 1]) << 8;
                v = data[i + 2];
            }
            i += 3;
            st.bytes.assign(n, char(v));
        }
        Conn &c = conn_of(st.slot);
        if (st.kind <= 1) {
            if (c.write_closed)
                st.bytes.clear();
            st.bytes.resize(std::min(st.bytes.size(), kMaxSentPerConnection - c.sent.size()));
            c.sent += st.bytes;
        } else if (st.kind == 2) {
            c.write_closed = true;
        } else {
            c.dropped = true;
            current[st.slot] = -1;
        }
        steps.push_back(std::move(st));
    }
}

// One round of the emulator thread and of the clients' reading: runs a pending request, then reads
// whatever replies have arrived (waiting up to wait_ms for the first).
void pump(std::vector<Conn> &conns, int wait_ms)
{
    debug_server_poll();
    std::vector<pollfd> fds;
    std::vector<Conn *> owners;
    for (Conn &c : conns)
        if (c.fd >= 0 && !c.eof) {
            fds.push_back({c.fd, POLLIN, 0});
            owners.push_back(&c);
        }
    if (fds.empty() || poll(fds.data(), nfds_t(fds.size()), wait_ms) <= 0)
        return;
    for (size_t k = 0; k < fds.size(); ++k) {
        if (!fds[k].revents)
            continue;
        char buf[65536];
        const ssize_t n = recv(owners[k]->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            owners[k]->reply.append(buf, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            owners[k]->eof = true;
    }
}

// A connection to the server, made without blocking: while it is being made the emulator side is
// served, since a server whose places are all held by requests waiting for the emulator takes no new
// connection, and the kernel then drops the connection's first packet and sends it again only a
// second later. A connection not made within a few milliseconds is made anew at once.
int connect_server(std::vector<Conn> &conns)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fuzz::require(fd >= 0, "a client socket");
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        fuzz::require(errno == EINPROGRESS || errno == EINTR || errno == EAGAIN, "the server takes connections");
        for (int wait = 0; wait < 5; ++wait) {
            pump(conns, 0);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1) <= 0)
                continue;
            int so_error = 0;
            socklen_t len = sizeof so_error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            if (so_error == 0)
                return fd;
            break; // refused: a fresh attempt
        }
        close(fd);
        // A safety net against a server that never takes a connection again.
        fuzz::require(attempt < 100000, "the server takes connections");
    }
}

// Sends what is left of the bytes, serving and reading while the socket is full (a server busy
// answering reads nothing until its reply has left).
void send_all(std::vector<Conn> &conns, Conn &c, size_t upto)
{
    while (c.sent_off < upto) {
        const ssize_t n = send(c.fd, c.sent.data() + c.sent_off, upto - c.sent_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.sent_off += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pump(conns, 1);
        } else {
            // The server closed after answering (a line over the bound): the rest is not read.
            c.sent_off = upto;
        }
    }
}

// Lines of JSON, each ended by its break; an empty line may follow one (a piece of a reply whose own
// text ends in a line break leaves one, as the protocol says), but a reply is never only those.
bool json_lines(const std::string &reply)
{
    if (reply.empty() || reply.back() != '\n')
        return false;
    size_t start = 0, objects = 0;
    while (start < reply.size()) {
        const size_t nl = reply.find('\n', start);
        const std::string_view line = std::string_view(reply).substr(start, nl - start);
        if (!line.empty()) {
            if (!nlohmann::json::accept(line))
                return false;
            ++objects;
        } else if (start == 0) {
            return false;
        }
        start = nl + 1;
    }
    return objects > 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory_reset();
    debug_server_set_cpu(&g_cpu);
    debug_server_set_output_folder(fuzz::scratch_dir() / "debug_output");
    // No deadline may pass within a script, however slow the machine: what a script checks is the
    // framing, and libFuzzer's own timeout reports a server that never answers.
    debug_server_set_deadlines(600000, 600000);
    // A port of this process: parallel jobs each find a free one.
    int listening = 0;
    for (int k = 0; k < 200 && !listening; ++k) {
        debug_server_init(20000 + (int(getpid()) * 7 + k) % 40000);
        debug_server_get_status(&listening, &g_port, nullptr);
    }
    fuzz::require(listening == 1, "the debug server listens on a free port");
    return 0;
}

static int one_input(const uint8_t *data, size_t size)
{
    std::vector<Step> steps;
    std::vector<Conn> conns;
    plan(data, size, steps, conns);

    // What each connection's first line is, and how many requests reach the emulator.
    struct Expect {
        bool has_line = false, too_long = false;
        std::string line;
        bool runs = false;
    };
    std::vector<Expect> expect(conns.size());
    int running = 0;
    for (size_t k = 0; k < conns.size(); ++k) {
        Expect &e = expect[k];
        const std::string &s = conns[k].sent;
        const size_t nl = s.find('\n');
        e.line = s.substr(0, nl);
        e.too_long = e.line.size() > kDebugMaxLine;
        e.has_line = nl != std::string::npos && !e.too_long;
        if (!e.has_line || e.line.empty() || e.line == "\r")
            continue;
        DebugRequest req;
        std::string err;
        if (!debug_request_parse(e.line, req, err) || (req.json && std::strcmp(req.cmd, "ping") == 0))
            continue;
        // quit ends the process once its reply has left: a script holding it is not run.
        if (std::strcmp(req.cmd, "quit") == 0)
            return 0;
        e.runs = true;
        ++running;
    }

    // Run the script: the connection of a slot is opened at its first step.
    int current[kSlots] = {-1, -1, -1, -1};
    size_t next_conn = 0;
    for (const Step &st : steps) {
        if (current[st.slot] < 0)
            current[st.slot] = int(next_conn++);
        Conn &c = conns[size_t(current[st.slot])];
        if (c.fd < 0 && !c.eof)
            c.fd = connect_server(conns);
        if (st.kind <= 1) {
            send_all(conns, c, c.sent_off + st.bytes.size());
        } else if (st.kind == 2) {
            shutdown(c.fd, SHUT_WR);
        } else {
            close(c.fd);
            c.fd = -1;
            c.eof = true;
            current[st.slot] = -1;
        }
        if (st.serve)
            pump(conns, 0);
    }
    for (Conn &c : conns)
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_WR);
    // Until every connection is answered and closed; a server that never answers is a hang.
    for (bool open = true; open;) {
        pump(conns, 1);
        open = false;
        for (const Conn &c : conns)
            open = open || (c.fd >= 0 && !c.eof);
    }
    for (Conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);

    for (size_t k = 0; k < conns.size(); ++k) {
        const Conn &c = conns[k];
        const Expect &e = expect[k];
        if (c.dropped)
            continue;
        if (e.too_long) {
            fuzz::require(json_lines(c.reply) && c.reply.find('\n') == c.reply.size() - 1, "one refusal line");
            const nlohmann::json j = nlohmann::json::parse(c.reply);
            fuzz::require(j.is_object() && j.value("ok", true) == false && j.value("id", -1) == 0,
                          "a line over the bound is refused");
            continue;
        }
        if (!e.has_line) {
            fuzz::require(c.reply.empty(), "a line without its break gets no reply");
            continue;
        }
        std::string alone;
        debug_server_run_line(e.line, alone);
        if (!c.reply.empty())
            fuzz::accepted();
        if (!e.runs || running == 1)
            fuzz::require(c.reply == alone, "a connection is answered as its first line alone");
        else
            fuzz::require(json_lines(c.reply), "a reply is lines of JSON");
    }
    // The server still answers.
    std::vector<Conn> probe(1);
    probe[0].sent = "{\"cmd\":\"ping\"}\n";
    probe[0].fd = connect_server(probe);
    send_all(probe, probe[0], probe[0].sent.size());
    shutdown(probe[0].fd, SHUT_WR);
    while (!probe[0].eof)
        pump(probe, 1);
    close(probe[0].fd);
    fuzz::require(json_lines(probe[0].reply), "the server answers after the script");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
