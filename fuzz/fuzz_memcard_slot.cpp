// A memory-card file bound to a slot, and its summary: the summary agrees with the file's bytes
// and with what binding makes of it; binding loads exactly one card or none, never writes over an
// existing file, and creates a missing one freshly formatted; the card protocol then reads the
// file's sectors back through SIO0 and a sector it writes reaches the file.
//
// Input: flags (bit 0: no file, bit 1: write a sector, bit 2: card-shaped), two bytes of sector
// number, then the file as it stands; or, card-shaped, a signed byte that moves the file's length
// away from 131,072 and bytes laid over a freshly formatted card (so small inputs reach whole cards).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kSioData = 0x1F801040;
constexpr uint32_t kSioCtrl = 0x1F80104A;

// One byte through SIO0 as a guest driver sends it: shifted, answered, acknowledged.
uint8_t exchange(uint8_t tx)
{
    sio_write(kSioData, tx);
    sio_advance(1088);
    const uint8_t rx = uint8_t(sio_read(kSioData));
    sio_advance(170);
    sio_write(kSioCtrl, sio_peek_ctrl() | 0x0010);
    i_stat &= ~0x80u;
    return rx;
}

std::vector<uint8_t> transfer(const std::vector<uint8_t> &bytes)
{
    sio_write(kSioCtrl, 0x1003); // port 1 selected, TX on, /ACK interrupt on
    std::vector<uint8_t> out;
    for (uint8_t b : bytes)
        out.push_back(exchange(b));
    sio_write(kSioCtrl, 0);
    return out;
}

uint8_t xor_of(const uint8_t *p, size_t n, uint8_t x)
{
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

// The summary as the file's bytes give it: a card is a file of exactly 131,072 bytes starting "MC",
// and a block is in use when its directory frame's state is 0x5X.
void check_summary(const std::string &path, bool exists, const std::vector<uint8_t> &file)
{
    MemcardSummary sum;
    fuzz::require(memcard_summary_path(path.c_str(), &sum) == 0, "a summary is made");
    fuzz::require(sum.total_blocks == 15, "a card has 15 blocks");
    fuzz::require(sum.exists == (exists ? 1 : 0), "the summary knows whether the file exists");
    if (!exists)
        return;
    fuzz::require(sum.bytes_read == int64_t(file.size() < size_t(kMemcardBytes) ? file.size() : size_t(kMemcardBytes)),
                  "the summary reads at most one card");
    const bool valid = file.size() == size_t(kMemcardBytes) && file[0] == 'M' && file[1] == 'C';
    fuzz::require(sum.valid == (valid ? 1 : 0), "the summary calls a file a card as the slot would");
    int used = 0;
    for (int f = 1; f <= 15; ++f) {
        const bool in_use = valid && (file[size_t(f) * 128] & 0xF0) == 0x50;
        fuzz::require(sum.used[f - 1] == (in_use ? 1 : 0), "the summary's block map");
        used += in_use;
    }
    fuzz::require(sum.used_blocks == used, "the summary's used block count");
}

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    if (size < 3 || size > size_t(kMemcardBytes) + 1024 + 3)
        return 0;
    const uint8_t flags = data[0];
    const uint16_t sector = uint16_t(data[1] << 8 | data[2]) & 0x07FF;
    std::vector<uint8_t> file;
    if (flags & 4) {
        if (size < 4)
            return 0;
        file.resize(kMemcardBytes);
        memcard_format(file.data());
        const size_t over = size - 4 < file.size() ? size - 4 : file.size();
        std::copy(data + 4, data + 4 + over, file.begin());
        file.resize(size_t(kMemcardBytes + int8_t(data[3])), 0xFF);
    } else {
        file.assign(data + 3, data + size);
    }
    const bool exists = !(flags & 1);

    memcard_rebind_path(0, "");
    memcard_reset();
    const std::string path = (fuzz::scratch_dir() / "slot.mcd").string();
    std::remove(path.c_str());
    if (exists)
        (void)fuzz::write_scratch("slot.mcd", file.data(), file.size());
    check_summary(path, exists, file);

    fuzz::require(memcard_rebind_path(0, path.c_str()) == 0, "a slot binds");
    if (!exists) {
        // A missing file is created holding a freshly formatted card.
        std::vector<uint8_t> blank(kMemcardBytes);
        memcard_format(blank.data());
        const std::string written = fuzz::read_back(path);
        fuzz::require(written == std::string(blank.begin(), blank.end()), "a missing card file is created formatted");
        file = blank;
    } else {
        const std::string kept = fuzz::read_back(path);
        fuzz::require(kept == std::string(file.begin(), file.end()), "binding never writes over an existing file");
    }
    const bool card = file.size() == size_t(kMemcardBytes);
    fuzz::require(memcard_is_present(0) == (card ? 1 : 0), "a slot holds a card exactly when its file is one");
    if (exists && card)
        fuzz::accepted();
    fuzz::require(memcard_is_dirty(0) == 0, "a freshly bound card is clean");
    check_summary(path, true, file);

    // A sector read through the card protocol: the file's bytes, their checksum, the end byte.
    sio_init();
    std::vector<uint8_t> cmd = {0x81, 'R', 0, 0, uint8_t(sector >> 8), uint8_t(sector), 0, 0, 0, 0};
    cmd.resize(cmd.size() + 128 + 2, 0);
    const std::vector<uint8_t> rx = transfer(cmd);
    if (card) {
        const bool in_card = sector < kMemcardSectors;
        const uint8_t *expect = in_card ? &file[size_t(sector) * 128] : nullptr;
        for (size_t i = 0; i < 128; ++i)
            fuzz::require(rx[10 + i] == (expect ? expect[i] : 0xFF), "the protocol reads the file's sector");
        fuzz::require(rx[138] == xor_of(&rx[10], 128, uint8_t((sector >> 8) ^ sector)), "the read's checksum");
        fuzz::require(rx[139] == (in_card ? 0x47 : 0xFF), "the read's end byte");
    }

    if (card && (flags & 2) && sector < kMemcardSectors) {
        // A sector written through the protocol, made of the file's first bytes reversed.
        std::vector<uint8_t> sec(128);
        for (size_t i = 0; i < 128; ++i)
            sec[i] = uint8_t(~file[i]);
        std::vector<uint8_t> wr = {0x81, 'W', 0, 0, uint8_t(sector >> 8), uint8_t(sector)};
        wr.insert(wr.end(), sec.begin(), sec.end());
        wr.push_back(xor_of(sec.data(), 128, uint8_t((sector >> 8) ^ sector)));
        wr.insert(wr.end(), {0, 0, 0});
        const std::vector<uint8_t> wrx = transfer(wr);
        fuzz::require(wrx.back() == 0x47, "a good write ends 'G'");
        fuzz::require(memcard_is_dirty(0) == 1, "a written card is dirty");
        memcard_flush(0);
        fuzz::require(memcard_is_dirty(0) == 0, "a flushed card is clean");
        std::memcpy(&file[size_t(sector) * 128], sec.data(), 128);
        const std::string saved = fuzz::read_back(path);
        fuzz::require(saved == std::string(file.begin(), file.end()),
                      "the written sector reaches the file, and nothing else changes");
        check_summary(path, true, file);
    }
    memcard_rebind_path(0, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
