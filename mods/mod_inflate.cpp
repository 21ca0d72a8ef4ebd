// mod_inflate: a raw DEFLATE (RFC 1951) decoder for ZIP entries that produces exactly the length
// the archive declares and never more. Canonical Huffman codes are laid out as counts and symbols;
// codes of up to kFastBits bits are looked up in one table, longer ones walked bit by bit. No state.
#include <cstring>

#include "mods/mod_package_internal.h"

namespace VelmorathV4 {
namespace {

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Most literal and distance codes are this short; a lookup of this many bits decodes them at once.
constexpr unsigned kFastBits = 10;

// A code with its one-step table: entry = symbol << 4 | length, 0 where no code of up to kFastBits
// bits starts (a longer code, or none).
struct Code {
    DeflateHuffman huff;
    uint16_t fast[1u << kFastBits];
};

unsigned reverse_bits(unsigned code, unsigned length)
{
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        r = r << 1 | (code & 1);
    return r;
}

bool build_code(const std::vector<uint8_t> &lengths, Code &code)
{
    if (!build_huffman(lengths, code.huff))
        return false;
    std::memset(code.fast, 0, sizeof code.fast);
    unsigned next = 0;
    size_t index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        for (unsigned k = 0; k < code.huff.counts[len]; ++k, ++next, ++index) {
            if (len > kFastBits)
                continue;
            const uint16_t entry = static_cast<uint16_t>(code.huff.symbols[index] << 4 | len);
            for (unsigned slot = reverse_bits(next, len); slot < (1u << kFastBits); slot += 1u << len)
                code.fast[slot] = entry;
        }
        next <<= 1;
    }
    return true;
}

// Bits are taken from each byte least significant first. The buffer holds `count` valid bits;
// everything loaded is real input, so the bytes behind the valid bits can be handed back.
struct Bits {
    const uint8_t *in;
    size_t size;
    size_t pos = 0; // next byte not yet in the buffer
    uint64_t buf = 0;
    unsigned count = 0;

    void refill()
    {
        if (size - pos >= 8) {
            uint64_t word;
            std::memcpy(&word, in + pos, 8);
            buf |= word << count;
            pos += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && pos < size) {
            buf |= static_cast<uint64_t>(in[pos++]) << count;
            count += 8;
        }
    }

    bool take(unsigned n, unsigned &out)
    {
        if (n > count) {
            refill();
            if (n > count)
                return false; // out of input
        }
        out = static_cast<unsigned>(buf & ((uint64_t(1) << n) - 1));
        buf >>= n;
        count -= n;
        return true;
    }

    // To the next byte boundary, with the buffered whole bytes given back to the input.
    void align()
    {
        const unsigned drop = count & 7;
        pos -= (count - drop) / 8;
        buf = 0;
        count = 0;
    }
};

// One symbol, or -1 when the input ends, -2 when no code matches within 15 bits.
int decode_slow(Bits &bits, const DeflateHuffman &h)
{
    int code = 0;
    int first = 0;
    size_t index = 0;
    for (int len = 1; len <= 15; ++len) {
        unsigned bit;
        if (!bits.take(1, bit))
            return -1;
        code |= static_cast<int>(bit);
        const int count = h.counts[len];
        if (code - first < count) {
            const size_t at = index + static_cast<size_t>(code - first);
            return at < h.symbols.size() ? h.symbols[at] : -2;
        }
        index += static_cast<size_t>(count);
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -2;
}

inline int decode(Bits &bits, const Code &code)
{
    if (bits.count < 15)
        bits.refill();
    const uint16_t entry = code.fast[bits.buf & ((1u << kFastBits) - 1)];
    if (entry) {
        const unsigned len = entry & 15;
        if (len > bits.count)
            return -1;
        bits.buf >>= len;
        bits.count -= len;
        return entry >> 4;
    }
    return decode_slow(bits, code.huff);
}

// The fixed code of block type 1, laid out once: the same tables every time.
const Code *fixed_codes()
{
    struct Fixed {
        Code codes[2];
        bool ok = false;
    };
    static const Fixed *fixed = [] {
        auto *f = new Fixed();
        std::vector<uint8_t> lengths(288);
        for (size_t i = 0; i < 288; ++i)
            lengths[i] = i < 144 ? 8 : (i < 256 ? 9 : (i < 280 ? 7 : 8));
        f->ok = build_code(lengths, f->codes[0]) && build_code(std::vector<uint8_t>(32, 5), f->codes[1]);
        return f;
    }();
    return fixed->ok ? fixed->codes : nullptr;
}

bool read_dynamic(Bits &bits, Code &lit, Code &dist)
{
    unsigned hlit, hdist, hclen;
    if (!bits.take(5, hlit) || !bits.take(5, hdist) || !bits.take(4, hclen))
        return false;
    const size_t nlit = hlit + 257;
    const size_t ndist = hdist + 1;
    std::vector<uint8_t> cl(19, 0);
    for (unsigned i = 0; i < hclen + 4; ++i) {
        unsigned v;
        if (!bits.take(3, v))
            return false;
        cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
    }
    Code lengths_code;
    if (!build_code(cl, lengths_code))
        return false;
    std::vector<uint8_t> lengths;
    lengths.reserve(nlit + ndist);
    while (lengths.size() < nlit + ndist) {
        const int sym = decode(bits, lengths_code);
        if (sym < 0)
            return false;
        if (sym < 16) {
            lengths.push_back(static_cast<uint8_t>(sym));
            continue;
        }
        unsigned extra;
        uint8_t value = 0;
        size_t repeat;
        if (sym == 16) {
            if (lengths.empty() || !bits.take(2, extra))
                return false;
            value = lengths.back();
            repeat = 3 + extra;
        } else if (sym == 17) {
            if (!bits.take(3, extra))
                return false;
            repeat = 3 + extra;
        } else {
            if (!bits.take(7, extra))
                return false;
            repeat = 11 + extra;
        }
        if (lengths.size() + repeat > nlit + ndist)
            return false;
        lengths.insert(lengths.end(), repeat, value);
    }
    return build_code(std::vector<uint8_t>(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(nlit)), lit) &&
           build_code(std::vector<uint8_t>(lengths.begin() + static_cast<std::ptrdiff_t>(nlit), lengths.end()), dist);
}

bool inflate_block(Bits &bits, const Code &lit, const Code &dist, uint8_t *out, size_t expected, size_t &n)
{
    for (;;) {
        const int sym = decode(bits, lit);
        if (sym < 0)
            return false;
        if (sym < 256) {
            if (n == expected)
                return false;
            out[n++] = static_cast<uint8_t>(sym);
            continue;
        }
        if (sym == 256)
            return true;
        const unsigned li = static_cast<unsigned>(sym - 257);
        if (li >= 29)
            return false; // 286 and 287 have no length
        unsigned extra;
        if (!bits.take(kLengthExtra[li], extra))
            return false;
        const size_t length = kLengthBase[li] + extra;
        const int ds = decode(bits, dist);
        if (ds < 0 || ds >= 30)
            return false; // 30 and 31 have no distance
        if (!bits.take(kDistExtra[ds], extra))
            return false;
        const size_t distance = kDistBase[ds] + extra;
        if (distance > n || length > expected - n)
            return false;
        uint8_t *to = out + n;
        const uint8_t *from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            for (size_t i = 0; i < length; ++i)
                to[i] = from[i];
        }
        n += length;
    }
}

} // namespace

bool build_huffman(const std::vector<uint8_t> &lengths, DeflateHuffman &table)
{
    table = DeflateHuffman();
    for (const uint8_t len : lengths) {
        if (len > 15)
            return false;
        ++table.counts[len];
    }
    if (table.counts[0] == lengths.size())
        return false; // no code at all (or an empty list)
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
        left <<= 1;
        left -= table.counts[len];
        if (left < 0)
            return false; // over-subscribed
    }
    uint16_t offsets[16] = {};
    for (int len = 1; len < 15; ++len)
        offsets[len + 1] = static_cast<uint16_t>(offsets[len] + table.counts[len]);
    table.symbols.assign(lengths.size() - table.counts[0], 0);
    for (size_t sym = 0; sym < lengths.size(); ++sym)
        if (lengths[sym] != 0)
            table.symbols[offsets[lengths[sym]]++] = static_cast<uint16_t>(sym);
    return true;
}

bool inflate_deflate(const uint8_t *in, size_t in_size, size_t expected, std::vector<uint8_t> &out)
{
    out.assign(expected, 0);
    Bits bits{in, in_size};
    size_t n = 0;
    Code lit_dyn;
    Code dist_dyn;
    for (;;) {
        unsigned final_block, type;
        if (!bits.take(1, final_block) || !bits.take(2, type))
            return false;
        if (type == 0) {
            bits.align();
            if (in_size - bits.pos < 4)
                return false;
            const unsigned len = in[bits.pos] | in[bits.pos + 1] << 8;
            const unsigned nlen = in[bits.pos + 2] | in[bits.pos + 3] << 8;
            bits.pos += 4;
            if ((len ^ 0xFFFF) != nlen || len > expected - n || len > in_size - bits.pos)
                return false;
            if (len != 0) // an empty output has no buffer to copy into
                std::memcpy(out.data() + n, in + bits.pos, len);
            bits.pos += len;
            n += len;
        } else if (type == 1) {
            const Code *fixed = fixed_codes();
            if (!fixed || !inflate_block(bits, fixed[0], fixed[1], out.data(), expected, n))
                return false;
        } else if (type == 2) {
            if (!read_dynamic(bits, lit_dyn, dist_dyn) || !inflate_block(bits, lit_dyn, dist_dyn, out.data(), expected, n))
                return false;
        } else {
            return false;
        }
        if (final_block)
            return n == expected; // bytes after the final block are ignored
    }
}

} // namespace VelmorathV4
