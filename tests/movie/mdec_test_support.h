// Test support for the MDEC: register access, command builders, the debug state, the trace and
// the snapshot as byte vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "movie/mdec.h"

namespace mdectest {

constexpr uint32_t kData = 0x1F801820;
constexpr uint32_t kStatus = 0x1F801824;

inline void send(uint32_t word) { mdec_write(kData, word); }
inline void control(uint32_t word) { mdec_write(kStatus, word); }
inline uint32_t status() { return mdec_read(kStatus); }

inline void send_halfwords(const std::vector<uint16_t> &h)
{
    for (size_t i = 0; i < h.size(); i += 2)
        send(uint32_t(h[i]) | uint32_t(i + 1 < h.size() ? h[i + 1] : 0xFE00) << 16);
}

inline MdecDebugState state()
{
    MdecDebugState s;
    mdec_debug_get_state(&s);
    return s;
}

// Decode command word: depth 0..3, signed and bit-15 flags, parameter words.
inline uint32_t decode_word(uint32_t depth, uint32_t words, bool is_signed = false, bool bit15 = false)
{
    return 0x20000000u | depth << 27 | (is_signed ? 1u << 26 : 0) | (bit15 ? 1u << 25 : 0) | words;
}

// Halfwords of n macroblocks (or blocks) whose blocks hold only a DC word followed by the end code.
inline std::vector<uint16_t> dc_blocks(uint32_t blocks, uint16_t dc = 0)
{
    std::vector<uint16_t> h;
    for (uint32_t i = 0; i < blocks; ++i) {
        h.push_back(dc);
        h.push_back(0xFE00);
    }
    return h;
}

// Sends a decode command with its halfwords (padded to whole words with the end code).
inline void decode(uint32_t depth, const std::vector<uint16_t> &h, bool is_signed = false, bool bit15 = false)
{
    send(decode_word(depth, uint32_t((h.size() + 1) / 2), is_signed, bit15));
    send_halfwords(h);
}

// Loads a matrix whose first row (as the guest sends it) is 0x7FF8, 4095 after the shift, and the
// rest zero, so that a DC-only block is flat. Level L at step 1 gives
// t = ((16 L - 8) * 4095 + 0x4000) >> 15 and samples t * 4095 / 2^15 rounded down:
// 41 -> t 81 -> 10, 81 -> 161 -> 20, 121 -> 241 -> 30, 161 -> 321 -> 40.
inline void load_flat_matrix()
{
    send(0x60000000);
    for (int i = 0; i < 4; ++i)
        send(0x7FF87FF8);
    for (int i = 4; i < 32; ++i)
        send(0);
}

// Halfwords of n macroblocks of flat blocks: chroma 0 and the four Y blocks at samples 10, 20, 30
// and 40 under load_flat_matrix.
inline std::vector<uint16_t> flat_macroblocks(int n)
{
    std::vector<uint16_t> h;
    for (int mb = 0; mb < n; ++mb)
        for (uint16_t level : {0, 0, 41, 81, 121, 161}) {
            h.push_back(level);
            h.push_back(0xFE00);
        }
    return h;
}

// Reads every waiting output byte through the data register.
inline std::vector<uint8_t> drain()
{
    std::vector<uint8_t> out;
    while (mdec_dma_read_ready()) {
        const uint32_t w = mdec_read(kData);
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    }
    return out;
}

inline std::vector<MdecTraceEvent> events()
{
    std::vector<MdecTraceEvent> e(kMdecTraceSize);
    e.resize(mdec_debug_copy_events(0, ~0ull, e.data(), kMdecTraceSize));
    return e;
}

inline std::vector<uint32_t> event_kinds()
{
    std::vector<uint32_t> k;
    for (const MdecTraceEvent &e : events())
        k.push_back(e.kind);
    return k;
}

inline std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    return b;
}

inline uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}

inline void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    put32(b, off, uint32_t(v));
    put32(b, off + 4, uint32_t(v >> 32));
}

} // namespace mdectest
