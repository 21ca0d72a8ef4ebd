// Benchmarks of the memory-card protocol in ns per transferred byte: a whole sector read (140
// bytes) and a whole sector write (138 bytes) as a guest driver performs them through SIO0's
// registers (DATA write, shift, answer read, /ACK, acknowledge), with every byte recorded in the
// diagnostic rings. The peer is a digital pad poll (five bytes) through the same registers. Also
// the emulation thread's share of a card write-back at an idle VBlank while a save is in progress
// (one sector changed since the last one): handing a copy to the writer thread, against writing the
// card on the calling thread (temporary file, two syncs, rename) as the host frame once did.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "input/memcard.h"
#include "input/sio.h"
#include "runtime/core/memory.h"
#include "tests/test_temp.h"

namespace {

constexpr uint32_t kData = 0x1F801040;
constexpr uint32_t kCtrl = 0x1F80104A;

// A card in slot 1 (a formatted file in this process's own temporary folder, removed at exit); nothing
// flushes it during the run.
void card_in_memory()
{
    memcard_reset();
    const std::string dir = (vmtest::process_temp_dir("velmorath-memcard-bench-") / "cards").string();
    std::filesystem::create_directories(dir);
    memcard_init(dir);
    memcard_rebind_path(1, "");
}

uint32_t transfer(const uint8_t *bytes, size_t n)
{
    uint32_t v = 0;
    sio_write(kCtrl, 0x1003);
    for (size_t i = 0; i < n; ++i) {
        sio_write(kData, bytes[i]);
        sio_advance(1088);
        v += sio_read(kData);
        sio_advance(170);
        sio_write(kCtrl, 0x1013);
    }
    sio_write(kCtrl, 0);
    return v;
}

void run(benchmark::State &state, const std::vector<uint8_t> &bytes)
{
    uint32_t v = 0;
    for (auto _ : state)
        v += transfer(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(v);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_CardSectorRead(benchmark::State &state)
{
    sio_init();
    memory_reset();
    card_in_memory();
    std::vector<uint8_t> b = {0x81, 0x52, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), 130, 0x00);
    run(state, b);
}
BENCHMARK(BM_CardSectorRead);

void BM_CardSectorWrite(benchmark::State &state)
{
    sio_init();
    memory_reset();
    card_in_memory();
    std::vector<uint8_t> b = {0x81, 0x57, 0x00, 0x00, 0x00, 0x40};
    uint8_t sum = 0x40;
    for (int i = 0; i < 128; ++i) {
        b.push_back(uint8_t(i));
        sum ^= uint8_t(i);
    }
    b.push_back(sum);
    b.insert(b.end(), {0x00, 0x00, 0x00});
    run(state, b);
}
BENCHMARK(BM_CardSectorWrite);

void BM_PadPollPeer(benchmark::State &state)
{
    sio_init();
    memory_reset();
    sio_set_pad_connected(0, 1);
    run(state, {0x01, 0x42, 0x00, 0x00, 0x00});
}
BENCHMARK(BM_PadPollPeer);

void write_back(benchmark::State &state, void (*step)())
{
    memcard_reset();
    const std::string dir = (vmtest::process_temp_dir("velmorath-memcard-bench-") / "writeback").string();
    std::filesystem::remove_all(dir);
    memcard_init(dir);
    uint8_t sector[128] = {};
    for (auto _ : state) {
        ++sector[0];
        memcard_write_sector(0, 64 + sector[0] % 960, sector);
        step();
    }
    memcard_flush_all();
    memcard_reset();
    std::filesystem::remove_all(dir);
}

void BM_CardWriteBackHandOff(benchmark::State &state) { write_back(state, memcard_queue_writeback); }
BENCHMARK(BM_CardWriteBackHandOff)->Unit(benchmark::kMicrosecond);

void BM_CardWriteBackOnCallingThread(benchmark::State &state) { write_back(state, memcard_flush_all); }
BENCHMARK(BM_CardWriteBackOnCallingThread)->Unit(benchmark::kMicrosecond);

} // namespace
