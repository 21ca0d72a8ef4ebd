// The debug server as a client meets it: request lines of every malformed kind answered with an
// error (never a crash), the readers' number forms, the frame, register and memory commands on real
// guest RAM, the frame history, the output folder's confinement, and a real TCP client on loopback
// (the I/O thread's ping, the line bound, idle clients dropped while others are served, connection
// churn leaving no descriptor behind, a request answered "busy" never run afterwards).
#include "debug/debug_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/core/dirty_ram_dispatch.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/machine.h"
#include "tests/debug/loopback_client.h"
#include "tests/runtime/config/scratch_util.h"
#include "tests/test_temp.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_abi.h"

namespace {

using nlohmann::json;

json parse_reply(const std::string &reply)
{
    EXPECT_FALSE(reply.empty());
    return json::parse(reply, nullptr, false);
}

json run(const std::string &line)
{
    std::string reply;
    debug_server_run_line(line, reply);
    return parse_reply(reply);
}

// ---- Loopback client ----

int connect_to(int port) { return loopback_connect(port, 20); }

// Everything the server sends until it closes; "<reset>" when the connection was reset.
std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return out;
        if (n < 0)
            return errno == ECONNRESET ? "<reset>" : out;
        out.append(buf, size_t(n));
    }
}

std::string exchange(int port, const std::string &bytes)
{
    const int fd = connect_to(port);
    if (fd < 0)
        return "<no connection>";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply = read_all(fd);
    close(fd);
    return reply;
}

// Open sockets of this process, from /proc/self/fd: connections are what could leak here, and other
// threads' short-lived files (the heartbeat's temporary file) must not move the count.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        n += len > 7 && std::strncmp(target, "socket:", 7) == 0;
    }
    closedir(d);
    return n;
}

class DebugServerTcp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memory_reset();
        port = loopback_free_port();
        debug_server_init(port);
    }
    static void TearDownTestSuite() { debug_server_shutdown(); }
    void TearDown() override { debug_server_set_deadlines(5000, 30000); }

    // Sends bytes from another thread while this one serves as the emulator thread.
    static std::string ask(const std::string &bytes)
    {
        auto reply = std::async(std::launch::async, [&] { return exchange(port, bytes); });
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            debug_server_poll();
        return reply.get();
    }
    static int port;
};
int DebugServerTcp::port = 0;

// ---- Requests without sockets ----

// A frame request whose unused key holds arrays nested so that the request is `levels` deep (the
// request object itself is the first level).
std::string nested_request(int levels)
{
    return "{\"cmd\":\"frame\",\"a\":" + std::string(size_t(levels - 1), '[') + "1" +
           std::string(size_t(levels - 1), ']') + "}";
}

TEST(DebugRequest, MalformedLinesGetAnErrorReply)
{
    struct Row {
        const char *name;
        std::string line;
        const char *error; // a part of the error text
        int id;
    };
    const Row rows[] = {
        {"unfinished object", "{", "bad request", 0},
        {"array", "[1,2]", "not a JSON object", 0},
        {"no cmd", "{\"id\":3}", "missing cmd", 3},
        {"cmd not a string", "{\"cmd\":5}", "missing cmd", 0},
        {"too deep", "{\"cmd\":\"frame\",\"a\":[[[[[[[[[1]]]]]]]]]}", "nested deeper than 8", 0},
        {"nine levels: one past the limit", nested_request(9), "nested deeper than 8", 0},
        {"eight levels: the limit", nested_request(8), "", -1},
        {"shell text", "frame; rm -rf /", "neither a JSON object", 0},
        {"long word", std::string(70, 'a'), "longer than 63", 0},
        {"64-character word", std::string(64, 'a'), "longer than 63", 0},
        {"63-character word", std::string(63, 'a'), "unknown command", 0},
        {"long cmd", "{\"cmd\":\"" + std::string(64, 'b') + "\"}", "longer than 63", 0},
        {"not UTF-8", "{\"cmd\":\"fr\xff\xfe\"}", "bad request", 0},
        {"control byte", std::string("{\"cmd\":\"a\x01\"}"), "bad request", 0},
        {"too long", "{\"cmd\":\"frame\",\"x\":\"" + std::string(8200, 'x') + "\"}", "longer than 8191", 0},
        {"unknown", "{\"cmd\":\"no_such_thing\",\"id\":7}", "unknown command", 7},
        {"no addr", "{\"cmd\":\"read_ram\",\"id\":1}", "missing addr", 1},
        {"bad addr", "{\"cmd\":\"read_ram\",\"addr\":\"zz\"}", "bad addr", 0},
        {"addr too wide", "{\"cmd\":\"read_ram\",\"addr\":\"123456789\"}", "bad addr", 0},
        {"addr negative", "{\"cmd\":\"read_ram\",\"addr\":-4}", "bad addr", 0},
        {"bad len", "{\"cmd\":\"read_ram\",\"addr\":\"80000000\",\"len\":\"x\"}", "bad len", 0},
        {"no val", "{\"cmd\":\"write_ram\",\"addr\":\"80010000\"}", "missing val", 0},
        {"negative frame", "{\"cmd\":\"get_frame\",\"frame\":-1}", "missing frame", 0},
        {"float frame", "{\"cmd\":\"get_frame\",\"frame\":1.5}", "missing frame", 0},
        {"bad slot", "{\"cmd\":\"set_snapshot\",\"slot\":4,\"addr\":\"80000000\"}", "invalid slot", 0},
        {"range too wide", "{\"cmd\":\"frame_range\",\"start\":0,\"end\":200}", "max 200 frames", 0},
        {"absolute path", "{\"cmd\":\"history\",\"path\":\"/etc/x\"}", "", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const json reply = run(row.line);
        ASSERT_FALSE(reply.is_discarded());
        if (row.id < 0) { // a key the command does not read changes nothing
            EXPECT_EQ(reply["ok"], true);
            continue;
        }
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["id"], row.id);
        EXPECT_NE(reply["error"].get<std::string>().find(row.error), std::string::npos) << reply.dump();
    }
}

TEST(DebugRequest, IdsAndBareWords)
{
    struct Row {
        const char *line;
        int id;
    };
    const Row rows[] = {
        {"{\"cmd\":\"frame\",\"id\":12}", 12},   {"{\"cmd\":\"frame\",\"id\":\"12\"}", 12},
        {"{\"cmd\":\"frame\",\"id\":\"012\"}", 10}, {"{\"cmd\":\"frame\",\"id\":\"0x10\"}", 16},
        {"{\"cmd\":\"frame\",\"id\":-1}", -1},   {"{\"cmd\":\"frame\",\"id\":\"word\"}", 0},
        {"{\"cmd\":\"frame\",\"id\":4294967296}", 0}, {"frame", 0},
        {"  frame  \r", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const json reply = run(row.line);
        ASSERT_FALSE(reply.is_discarded());
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["id"], row.id);
        EXPECT_TRUE(reply.contains("frame"));
    }
    // The JSON ping is the I/O thread's answer (id 0 whatever the request's); the bare word reaches
    // the emulator's ping command.
    EXPECT_EQ(run("{\"cmd\":\"ping\",\"id\":5}"), json::parse("{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}"));
    const json bare = run("ping");
    EXPECT_EQ(bare["ok"], true);
    EXPECT_TRUE(bare.contains("segment_miss_total"));
    std::string reply;
    debug_server_run_line("", reply);
    EXPECT_EQ(reply, "") << "an empty line gets no bytes";
}

TEST(DebugRequest, QuotingKeepsEveryReplyValid)
{
    const std::string nasty = std::string("q\"b\\n\x01\x1f\x7f", 8) + "\xC3\xA9" + "\xFF" + "\xE2\x82";
    const json parsed = json::parse(debug_json_quote(nasty));
    EXPECT_EQ(parsed.get<std::string>(), std::string("q\"b\\n\x01\x1f\x7f", 8) + "\xC3\xA9" + "\xC3\xBF" +
                                             "\xC3\xA2\xC2\x82");
}

TEST(DebugMemory, WritesReachGuestRamAndReadsComeBack)
{
    memory_reset();
    uint8_t *ram = memory_get_ram_ptr();
    EXPECT_EQ(run("{\"cmd\":\"write_ram\",\"id\":2,\"addr\":\"80010000\",\"val\":\"1FF\"}"),
              json::parse("{\"id\":2,\"ok\":true}"));
    EXPECT_EQ(ram[0x10000], 0xFF) << "only the low byte of val is written";
    ram[0x10001] = 0x12;
    ram[0x10002] = 0xAB;
    struct Row {
        const char *line;
        const char *hex;
    };
    const Row rows[] = {
        {"{\"cmd\":\"read_ram\",\"addr\":\"80010000\",\"len\":4}", "ff12ab00"},
        {"{\"cmd\":\"dump_ram\",\"addr\":\"0x80010000\",\"len\":3}", "ff12ab"},
        {"{\"cmd\":\"read_ram\",\"addr\":2147549184,\"len\":2}", "ff12"}, // 0x80010000 as a JSON number
        {"{\"cmd\":\"read_ram\",\"addr\":\"A0010001\",\"len\":0}", "12"},
        {"{\"cmd\":\"read_ram\",\"addr\":\"00010002\",\"len\":-9}", "ab"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const json reply = run(row.line);
        EXPECT_EQ(reply["hex"], row.hex);
        EXPECT_EQ(reply["len"], std::strlen(row.hex) / 2);
    }
    const json whole = run("{\"cmd\":\"read_ram\",\"addr\":\"80000000\",\"len\":99999999}");
    EXPECT_EQ(whole["len"], memory_get_ram_bytes()) << "a read is cut at the RAM size";
    EXPECT_EQ(whole["hex"].get<std::string>().size(), size_t(memory_get_ram_bytes()) * 2);
}

TEST(DebugMemory, RegistersNeedTheCpuRecord)
{
    debug_server_set_cpu(nullptr);
    EXPECT_EQ(run("{\"cmd\":\"get_registers\",\"id\":4}")["error"], "no cpu");
    CPUState cpu{};
    for (int i = 0; i < 32; ++i)
        cpu.gpr[i] = 0x1000u * uint32_t(i) + 1;
    cpu.pc = 0x80012345;
    cpu.cop0[12] = 0x401;
    debug_server_set_cpu(&cpu);
    const json reply = run("{\"cmd\":\"get_registers\",\"id\":4}");
    EXPECT_EQ(reply["gpr"].size(), 32u);
    EXPECT_EQ(reply["gpr"][31], "0x0001F001");
    EXPECT_EQ(reply["pc"], "0x80012345");
    EXPECT_EQ(reply["cop0_sr"], "0x00000401");
    debug_server_set_cpu(nullptr);
}

TEST(DebugOutput, PathsStayInsideTheOutputFolder)
{
    // The output folder inside a folder of the test's own: a path that escaped it (absolute, or up
    // with "..") would land beside it there, never in a machine-wide folder.
    const vmtest::OwnedDir own("debug_output_paths_", cfgtest::scratch_root());
    const std::filesystem::path folder = own / "out";
    debug_server_set_output_folder(folder);
    struct Row {
        std::string path;
        bool ok;
    };
    const Row rows[] = {
        {"shot.png", true},      {"a/b/shot.png", true},   {"./shot.png", true},
        {(own / "shot.png").string(), false},
        {"../shot.png", false},  {"a/../../shot.png", false},
        {"a/..", false},          {"", false},             {std::string(600, 'n'), false},
        {"a/", false},            {std::string("a\0b", 3), false},
        // The length limit at its edge (folder names of 250 bytes: a file system's names hold 255).
        {std::string(250, 'l') + "/" + std::string(250, 'm') + "/" + std::string(9, 'n'), true},
        {std::string(250, 'l') + "/" + std::string(250, 'm') + "/" + std::string(10, 'n'), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        std::filesystem::path out;
        std::string err;
        EXPECT_EQ(debug_server_output_path(row.path, out, err), row.ok) << err;
        std::filesystem::path written;
        std::string werr;
        EXPECT_EQ(debug_server_write_output(row.path, "bytes", written, werr), row.ok) << werr;
        if (row.ok) {
            EXPECT_EQ(out.string().rfind(folder.string(), 0), 0u);
            EXPECT_EQ(written, out);
            EXPECT_TRUE(std::filesystem::is_regular_file(out)) << "the folders on the way are made";
        } else {
            EXPECT_FALSE(err.empty());
            EXPECT_EQ(werr, err);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(own / "shot.png")) << "a refused path wrote beside the output folder";
}

// The cap as the folder really holds: counted once, then kept by the writes (no walk per write), and
// counted again after files are made, removed or grown by others (here the test itself, as a client
// or a player would).
TEST(DebugOutput, TheCapCountsWhatOthersDoToTheFolder)
{
    namespace fs = std::filesystem;
    const vmtest::OwnedDir own("debug_output_totals_", cfgtest::scratch_root());
    const fs::path &folder = own.path();
    fs::create_directories(folder / "others");
    const auto put = [](const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; };
    for (int i = 0; i < 4090; ++i)
        put(folder / "others" / ("f" + std::to_string(i)), "x");
    debug_server_set_output_folder(folder);
    const auto write = [](const std::string &name, std::string *why = nullptr) {
        fs::path out;
        std::string err;
        const bool ok = debug_server_write_output(name, "sixteen bytes...", out, err);
        if (why)
            *why = err;
        return ok;
    };
    const uint64_t walks = debug_server_output_walks();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(write("mine/d" + std::to_string(i) + ".bin")) << i;
    std::string why;
    EXPECT_FALSE(write("mine/d6.bin", &why)) << "4,096 files";
    EXPECT_NE(why.find("is full"), std::string::npos) << why;
    EXPECT_TRUE(write("mine/d0.bin")) << "a replacement adds no file";
    EXPECT_EQ(debug_server_output_walks(), walks + 1) << "one walk, then running totals";

    for (int i = 0; i < 3; ++i)
        fs::remove(folder / "others" / ("f" + std::to_string(i)));
    for (int i = 6; i < 9; ++i)
        EXPECT_TRUE(write("mine/d" + std::to_string(i) + ".bin")) << "room made by others: " << i;
    EXPECT_FALSE(write("mine/d9.bin"));
    EXPECT_EQ(debug_server_output_walks(), walks + 2);

    // Room for files, but one grown in place (sparse) to the byte cap.
    fs::remove(folder / "others" / "f3");
    fs::remove(folder / "others" / "f4");
    fs::resize_file(folder / "others" / "f5", uint64_t(256) << 20);
    EXPECT_FALSE(write("mine/d9.bin", &why)) << "256 MiB";
    EXPECT_NE(why.find("256 MiB"), std::string::npos) << why;
    fs::resize_file(folder / "others" / "f5", 1);
    EXPECT_TRUE(write("mine/d9.bin"));
}

// ---- Over loopback TCP ----

TEST_F(DebugServerTcp, PingIsAnsweredWithoutTheEmulator)
{
    // Nobody polls: the I/O thread answers alone.
    EXPECT_EQ(exchange(port, "{\"cmd\":\"ping\"}\n"), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
    int listening = 0, p = 0;
    debug_server_get_status(&listening, &p, nullptr);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(p, port);
}

TEST_F(DebugServerTcp, RequestsRunOnThePollingThread)
{
    const json reply = parse_reply(ask("{\"cmd\":\"frame\",\"id\":9}\r\n"));
    EXPECT_EQ(reply["id"], 9);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(parse_reply(ask("{\"cmd\":\"nope\"}\n"))["error"], "unknown command");
    EXPECT_EQ(ask("\n"), "") << "an empty line gets no bytes";
    // Bytes after the line break are not a second request.
    EXPECT_EQ(parse_reply(ask("{\"cmd\":\"frame\",\"id\":1}\n{\"cmd\":\"frame\",\"id\":2}\n"))["id"], 1);
}

TEST_F(DebugServerTcp, LineBound)
{
    std::string line = "{\"cmd\":\"frame\",\"id\":3,\"pad\":\"";
    line += std::string(8191 - line.size() - 2, 'p') + "\"}";
    ASSERT_EQ(line.size(), 8191u);
    EXPECT_EQ(parse_reply(ask(line + "\n"))["id"], 3) << "8191 bytes and the line break: answered";
    const std::string longer = "{\"cmd\":\"frame\",\"pad\":\"" + std::string(100000, 'p') + "\"}\n";
    const json reply = parse_reply(ask(longer));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "request line longer than 8191 bytes");
    EXPECT_EQ(parse_reply(ask("frame\n"))["ok"], true) << "the server goes on";
}

TEST_F(DebugServerTcp, ConnectionChurnLeavesNoDescriptorBehind)
{
    // Counted before any client came: the server closes a served connection on its own thread, so a
    // count taken just after a reply can still hold that connection.
    const int before = open_descriptors();
    EXPECT_EQ(parse_reply(ask("frame\n"))["ok"], true);
    for (int i = 0; i < 50; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        if (i % 2)
            send(fd, "{\"cmd\":", 7, MSG_NOSIGNAL); // half a request, then gone
        close(fd);
    }
    EXPECT_EQ(parse_reply(ask("{\"cmd\":\"ping\"}\n"))["pong"], true);
    EXPECT_EQ(parse_reply(ask("frame\n"))["ok"], true);
    // The I/O thread closes its side when it sees each peer's end; on a loaded machine that thread can
    // wait seconds for a core, so the count is given up to 10 s to come back.
    int after = open_descriptors();
    for (int k = 0; k < 1000 && after != before; ++k) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = open_descriptors();
    }
    EXPECT_EQ(after, before);
}

TEST_F(DebugServerTcp, IdleClientIsDroppedWhileOthersAreServed)
{
    debug_server_set_deadlines(400, 0);
    const int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    send(idle, "{\"cmd\":\"fr", 10, MSG_NOSIGNAL);
    EXPECT_EQ(parse_reply(ask("frame\n"))["ok"], true) << "served while another client sits on half a line";
    // The idle one is closed at its deadline without a reply.
    EXPECT_EQ(read_all(idle), "");
    close(idle);
}

TEST_F(DebugServerTcp, ClientThatTakesNoReplyIsDroppedWhileOthersAreServed)
{
    // A small receive window and no reads: the whole-RAM reply (4 MiB of hex) cannot leave.
    const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string big = "{\"cmd\":\"read_ram\",\"addr\":\"80000000\",\"len\":" +
                            std::to_string(memory_get_ram_bytes()) + "}\n";
    send(slow, big.data(), big.size(), MSG_NOSIGNAL);
    const uint64_t drops = debug_server_get_tcp_drops();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(parse_reply(ask("frame\n"))["ok"], true) << "served while another client takes nothing";
    // The send deadline ends the stalled reply; wait for it (bounded), polling as the emulator would.
    for (int k = 0; k < 1000 && debug_server_get_tcp_drops() == drops; ++k) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(debug_server_get_tcp_drops(), drops + 1);
    close(slow);
    EXPECT_EQ(parse_reply(ask("{\"cmd\":\"ping\"}\n"))["pong"], true);
}

TEST_F(DebugServerTcp, BusyRequestIsNeverRunAfterwards)
{
    debug_server_set_deadlines(0, 300);
    uint8_t *ram = memory_get_ram_ptr();
    ram[0x20000] = 0x11;
    // Nobody polls within the deadline: the client hears "busy".
    EXPECT_EQ(exchange(port, "{\"cmd\":\"write_ram\",\"addr\":\"80020000\",\"val\":\"77\"}\n"),
              "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    for (int i = 0; i < 100; ++i) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ram[0x20000], 0x11) << "the withdrawn request did not run";
    EXPECT_EQ(parse_reply(ask("{\"cmd\":\"read_ram\",\"addr\":\"80020000\"}\n"))["hex"], "11");
}

TEST_F(DebugServerTcp, GuestStoresReachTheAccessRecordAndTheFingerprint)
{
    // The core calls the debug port for guest stores only while the server observes them.
    psx_machine_set_debug(debug_machine_port());
    CPUState cpu{};
    debug_server_set_cpu(&cpu); // the frame recorder needs one
    const json armed = parse_reply(ask("{\"cmd\":\"record_frame\",\"frame\":" + std::to_string(s_frame_count) + "}\n"));
    EXPECT_EQ(armed["armed_frame"], s_frame_count);
    psx_write_word(0x80040000, 0xCAFEF00D);
    psx_write_byte(0x1F800010, 0x5A);
    const json dump = parse_reply(ask("{\"cmd\":\"record_frame_dump\"}\n"));
    ASSERT_EQ(dump["total"], 2);
    EXPECT_EQ(dump["entries"][0]["kind"], "ramw");
    EXPECT_EQ(dump["entries"][0]["addr"], "0x00040000");
    EXPECT_EQ(dump["entries"][0]["val"], "0xCAFEF00D");
    EXPECT_EQ(dump["entries"][1]["kind"], "spw");
    debug_server_record_frame();
    const json fp = parse_reply(
        ask("{\"cmd\":\"frame_fingerprint\",\"frame_lo\":" + std::to_string(s_frame_count) + "}\n"));
    ASSERT_EQ(fp["entries"].size(), 1u);
    EXPECT_GE(fp["entries"][0]["wc"].get<uint64_t>(), 1u) << "the RAM store was counted";
    EXPECT_GE(fp["entries"][0]["sc"].get<uint64_t>(), 1u) << "the scratchpad store was counted";
    ask("{\"cmd\":\"record_frame\",\"frame\":-1}\n");
    psx_machine_set_debug(nullptr);
    debug_server_set_cpu(nullptr);
}

TEST_F(DebugServerTcp, FrameHistoryRecordsEachFrame)
{
    CPUState cpu{};
    debug_server_set_cpu(&cpu);
    const uint32_t first = s_frame_count;
    for (uint32_t i = 0; i < 3; ++i) {
        cpu.gpr[2] = 0x100 + i;
        memory_get_ram_ptr()[0x30000] = uint8_t(0xA0 + i);
        if (i == 0) {
            EXPECT_EQ(parse_reply(ask("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"80030000\"}\n"))["slot"], 1);
        }
        debug_server_record_frame();
    }
    EXPECT_EQ(s_frame_count, first + 3);
    const json history = parse_reply(ask("history\n"));
    EXPECT_EQ(history["newest"], first + 2);
    const json frame = parse_reply(ask("{\"cmd\":\"get_frame\",\"frame\":\"" + std::to_string(first + 1) + "\"}\n"));
    EXPECT_EQ(frame["gpr"][2], "0x00000101");
    EXPECT_EQ(frame["last_func"], "(no tracking)");
    const json ram = parse_reply(ask("{\"cmd\":\"read_frame_ram\",\"frame\":" + std::to_string(first + 2) +
                                     ",\"addr\":\"80030000\",\"len\":1}\n"));
    EXPECT_EQ(ram["hex"], "a2") << "the byte as it was when that frame was recorded";
    const json range = parse_reply(
        ask("{\"cmd\":\"frame_range\",\"start\":" + std::to_string(first) + ",\"end\":" + std::to_string(first + 5) + "}\n"));
    ASSERT_EQ(range["frames"].size(), 6u);
    EXPECT_EQ(range["frames"][2]["frame"], first + 2);
    EXPECT_EQ(range["frames"][3]["available"], false);
    // The listing runs oldest first: start it at this test's frames.
    const json fp = parse_reply(
        ask("{\"cmd\":\"frame_fingerprint\",\"count\":3,\"frame_lo\":" + std::to_string(first + 1) + "}\n"));
    ASSERT_EQ(fp["entries"].size(), 3u);
    EXPECT_EQ(fp["entries"][2]["frame"], first + 3) << "a fingerprint carries the frame count after the frame";
    debug_server_set_cpu(nullptr);
}

// Negative addresses, offsets, lengths, frames and sequence numbers, in every form a client may send
// them (JSON numbers, texts, the most negative 64-bit value): each command refuses them with its error
// or takes them as its documented floor, never as a huge unsigned number or a place before its buffer.
// The access record (kept while the server runs) holds three stores and the function trace three
// entries while the rows run.
TEST_F(DebugServerTcp, NegativeOffsetsAndLengthsNeverWrap)
{
    psx_machine_set_debug(debug_machine_port());
    CPUState cpu{};
    debug_server_set_cpu(&cpu);
    ASSERT_EQ(run("{\"cmd\":\"record_frame\",\"frame\":" + std::to_string(s_frame_count) + "}")["ok"], true);
    for (uint32_t i = 0; i < 3; ++i)
        psx_write_word(0x80050000u + 4 * i, 0x100u + i);
    fntrace_clear();
    g_insn_log_frozen = 0;
    fntrace_arm(int32_t(0x80010000u));
    for (int i = 0; i < 3; ++i)
        fntrace_record(&cpu, 0x80010000u);
    ASSERT_EQ(g_fntrace_seq, 3u);
    // The function-entry ring answers its dumps once armed; switched off again, it records nothing.
    ASSERT_EQ(run(R"({"cmd":"fn_filter","lo":"80010000","hi":"80010004"})")["ok"], true);
    ASSERT_EQ(run(R"({"cmd":"fn_disable"})")["ok"], true);

    struct Row {
        const char *name;
        std::string line;
        const char *error; // a part of the error text; null for a reply that must succeed
        const char *key;   // with a reply that succeeds: the member checked ("entries" counts them)
        int64_t want;
    };
    const std::string min64 = "-9223372036854775808";
    const Row rows[] = {
        {"read_ram: negative len", R"({"cmd":"read_ram","addr":"80050001","len":-1})", nullptr, "len", 1},
        {"read_ram: negative len as text", R"({"cmd":"read_ram","addr":"80050001","len":"-0x10"})", nullptr, "len", 1},
        {"read_ram: len below 32 bits", R"({"cmd":"read_ram","addr":"80050001","len":-4294967295})", nullptr, "len", 1},
        {"dump_ram: most negative len", R"({"cmd":"dump_ram","addr":"80050001","len":)" + min64 + "}", nullptr, "len", 1},
        {"read_ram: negative addr", R"({"cmd":"read_ram","addr":-1,"len":4})", "bad addr", nullptr, 0},
        {"read_ram: negative addr as text", R"({"cmd":"read_ram","addr":"-1","len":4})", "bad addr", nullptr, 0},
        {"write_ram: negative addr", R"({"cmd":"write_ram","addr":-4,"val":"1"})", "bad addr", nullptr, 0},
        {"record_frame_dump: negative offset", R"({"cmd":"record_frame_dump","offset":-5})", nullptr, "offset", 0},
        {"record_frame_dump: negative offset, all entries", R"({"cmd":"record_frame_dump","offset":-5})", nullptr,
         "entries", 3},
        {"record_frame_dump: most negative offset", R"({"cmd":"record_frame_dump","offset":)" + min64 + "}", nullptr,
         "entries", 3},
        {"record_frame_dump: negative offset as text", R"({"cmd":"record_frame_dump","offset":"-2"})", nullptr,
         "offset", 0},
        {"record_frame_dump: negative count", R"({"cmd":"record_frame_dump","count":-7})", nullptr, "entries", 1},
        {"record_reads_dump: negative offset", R"({"cmd":"record_reads_dump","offset":-3})", nullptr, "offset", 0},
        {"get_frame: negative frame", R"({"cmd":"get_frame","frame":-1})", "missing frame", nullptr, 0},
        {"get_frame: negative frame as text", R"({"cmd":"get_frame","frame":"-1"})", "missing frame", nullptr, 0},
        {"read_frame_ram: negative frame", R"({"cmd":"read_frame_ram","frame":-2,"addr":"80030000"})", "missing frame",
         nullptr, 0},
        {"frame_range: negative start", R"({"cmd":"frame_range","start":-1,"end":3})", "missing start/end", nullptr, 0},
        {"frame_range: negative end", R"({"cmd":"frame_range","start":0,"end":-1})", "missing start/end", nullptr, 0},
        {"fntrace_dump: no range", R"({"cmd":"fntrace_dump"})", nullptr, "emitted", 3},
        {"fntrace_dump: negative seq_lo is no range", R"({"cmd":"fntrace_dump","seq_lo":-5})", nullptr, "emitted", 3},
        {"fntrace_dump: negative seq_lo as text", R"({"cmd":"fntrace_dump","seq_lo":"-5"})", nullptr, "emitted", 3},
        {"fntrace_dump: most negative seq_lo", R"({"cmd":"fntrace_dump","seq_lo":)" + min64 + "}", nullptr, "seq_lo",
         0},
        {"fntrace_dump: negative seq_hi is no bound", R"({"cmd":"fntrace_dump","seq_lo":1,"seq_hi":-1})", nullptr,
         "emitted", 2},
        // strtoull skips white space before a '-' and negates: read as the signed readers read it.
        {"fntrace_dump: a blank, then a negative seq_lo", R"({"cmd":"fntrace_dump","seq_lo":" -4"})", nullptr,
         "emitted", 3},
        {"fntrace_dump: a tab, then a negative seq_lo", R"({"cmd":"fntrace_dump","seq_lo":"\t-4"})", nullptr,
         "emitted", 3},
        {"dispatch_check: negative addr", R"({"cmd":"dispatch_check","addr":-1})", nullptr, "addr", 0},
        {"dispatch_check: a blank, then a negative addr", R"({"cmd":"dispatch_check","addr":" -4"})", nullptr, "addr",
         0},
        {"fn_entry_dump: negative seq_lo", R"({"cmd":"fn_entry_dump","seq_lo":-5})", nullptr, "seq_lo", 0},
        {"fn_entry_dump: negative seq_lo as text", R"({"cmd":"fn_entry_dump","seq_lo":"-5"})", nullptr, "seq_lo", 0},
        {"fn_entry_dump: a blank, then a negative seq_lo", R"({"cmd":"fn_entry_dump","seq_lo":" -4"})", nullptr,
         "seq_lo", 0},
        // The probe list's addresses: a signed one is no address (it armed 0x1FFFFFFC).
        {"pc_probe_arm: a negative pc", R"({"cmd":"pc_probe_arm","pcs":"-4"})", "needs pcs", nullptr, 0},
        {"pc_probe_arm: a return, then a negative pc", R"({"cmd":"pc_probe_arm","pcs":"\r-4"})", "needs pcs", nullptr,
         0},
        {"pc_probe_arm: a negative pc beside a good one", R"({"cmd":"pc_probe_arm","pcs":"-4,0x80010000"})", nullptr,
         "n_pcs", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const json reply = run(row.line);
        ASSERT_FALSE(reply.is_discarded());
        if (row.error) {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_NE(reply.value("error", std::string()).find(row.error), std::string::npos) << reply.dump();
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const std::string key = row.key;
        const json &member = reply[key];
        const int64_t got = key == "entries"     ? int64_t(reply["entries"].size())
                            : member.is_string() ? int64_t(std::stoull(member.get<std::string>(), nullptr, 0))
                                                 : member.get<int64_t>();
        EXPECT_EQ(got, row.want) << reply.dump();
        if (key == "len") {
            EXPECT_EQ(reply["hex"], "01") << "one byte, at addr";
        }
    }
    fntrace_arm_clear();
    fntrace_clear();
    run(R"({"cmd":"fn_clear"})");
    run(R"({"cmd":"pc_probe_clear"})");
    run("{\"cmd\":\"record_frame\",\"frame\":-1}");
    psx_machine_set_debug(nullptr);
    debug_server_set_cpu(nullptr);
}

} // namespace
