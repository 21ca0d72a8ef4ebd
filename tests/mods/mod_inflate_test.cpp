// The DEFLATE decoder against zlib: a corpus of inputs compressed by zlib at every level and
// strategy decodes to the same bytes zlib's inflate gives, and hand-written streams show each rule
// of the decoder (exact output length, distances, stored blocks, code sets zlib takes or refuses).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "mods/mod_package_internal.h"

using namespace VelmorathV4;

namespace {

// Raw DEFLATE (no zlib header) by zlib.
std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t> &in, int level, int strategy, int window_bits = 15,
                                  int mem_level = 8)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's inflate of a raw stream into at most limit bytes; false when zlib refuses it.
bool zlib_inflate(const std::vector<uint8_t> &in, size_t limit, std::vector<uint8_t> &out)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out.assign(limit + 1, 0);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

std::vector<uint8_t> corpus_input(int kind, size_t n)
{
    std::mt19937 rng(static_cast<uint32_t>(kind * 7919 + n));
    std::vector<uint8_t> v(n);
    static const char *const kWords[] = {"velmorath ", "disc ", "sector ", "the ", "mod ", "package ", "\n", "overlay ",
                                         "0x8001", "patch ", "feature ", ", ", "guard "};
    switch (kind) {
    case 0: // incompressible
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        break;
    case 1: { // text
        std::string s;
        while (s.size() < n)
            s += kWords[rng() % 13];
        std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), v.begin());
        break;
    }
    case 2: // long runs
        for (size_t i = 0; i < n;) {
            const uint8_t b = static_cast<uint8_t>(rng() % 4);
            for (size_t k = rng() % 600; k-- && i < n;)
                v[i++] = b;
        }
        break;
    case 3: // a block repeated from far back (distances near 32 KiB)
        for (size_t i = 0; i < n; ++i)
            v[i] = i < 32000 ? static_cast<uint8_t>(rng()) : v[i - 32000 + (rng() % 3 == 0 ? 1 : 0)];
        break;
    default: // small alphabet with structure
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>("ACGT"[rng() % 4] + (i % 64 == 0 ? 1 : 0));
        break;
    }
    return v;
}

TEST(ModInflate, DecodesWhatZlibDecodes)
{
    const size_t sizes[] = {0, 1, 2, 100, 4096, 70000, 300000};
    const int levels[] = {0, 1, 6, 9};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    int streams = 0;
    for (int kind = 0; kind < 5; ++kind)
        for (const size_t n : sizes) {
            const std::vector<uint8_t> input = corpus_input(kind, n);
            for (const int level : levels)
                for (const int strategy : strategies) {
                    if (level == 0 && strategy != Z_DEFAULT_STRATEGY)
                        continue;
                    SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(n) + " level " +
                                 std::to_string(level) + " strategy " + std::to_string(strategy));
                    const std::vector<uint8_t> packed = zlib_deflate(input, level, strategy);
                    std::vector<uint8_t> reference;
                    ASSERT_TRUE(zlib_inflate(packed, n, reference));
                    std::vector<uint8_t> ours;
                    ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), n, ours));
                    EXPECT_EQ(ours, reference);
                    EXPECT_EQ(ours, input);
                    ++streams;
                }
        }
    // Small windows and memory levels make zlib emit other block shapes.
    const std::vector<uint8_t> text = corpus_input(1, 200000);
    for (const int bits : {9, 12}) {
        for (const int mem : {1, 9}) {
            const std::vector<uint8_t> packed = zlib_deflate(text, 9, Z_DEFAULT_STRATEGY, bits, mem);
            std::vector<uint8_t> ours;
            ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), text.size(), ours));
            EXPECT_EQ(ours, text);
            ++streams;
        }
    }
    EXPECT_GT(streams, 500);
}

// Bits least significant first; Huffman codes most significant bit first.
struct BitWriter {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int n = 0;
    void bits(uint32_t v, int count)
    {
        for (int i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    void code(uint32_t c, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bits((c >> i) & 1, 1);
    }
    std::vector<uint8_t> done()
    {
        if (n)
            out.push_back(static_cast<uint8_t>(acc));
        return out;
    }
};

// RFC 1951 3.2.2: the canonical codes of a list of lengths.
std::vector<uint32_t> canonical(const std::vector<int> &lengths)
{
    int bl_count[16] = {};
    for (const int l : lengths)
        ++bl_count[l];
    bl_count[0] = 0;
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= 15; ++bits) {
        code = (code + static_cast<uint32_t>(bl_count[bits - 1])) << 1;
        next_code[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i])
            codes[i] = next_code[lengths[i]]++;
    return codes;
}

const int kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header with the given literal/length and distance lengths, written with a complete
// code-length code (0-12 in 4 bits, 13-18 in 5). Returns the writer positioned at the block data.
void dynamic_header(BitWriter &w, bool final_block, const std::vector<int> &lit, const std::vector<int> &dist,
                    const std::vector<std::pair<int, int>> &length_symbols = {})
{
    std::vector<int> cl(19);
    for (int s = 0; s < 19; ++s)
        cl[s] = s < 13 ? 4 : 5;
    const std::vector<uint32_t> cl_codes = canonical(cl);
    w.bits(final_block, 1);
    w.bits(2, 2);
    w.bits(static_cast<uint32_t>(lit.size() - 257), 5);
    w.bits(static_cast<uint32_t>(dist.size() - 1), 5);
    w.bits(19 - 4, 4);
    for (const int s : kClOrder)
        w.bits(static_cast<uint32_t>(cl[s]), 3);
    if (!length_symbols.empty()) { // symbol, extra bits value (for 16/17/18)
        for (const auto &[sym, extra] : length_symbols) {
            w.code(cl_codes[sym], cl[sym]);
            if (sym == 16)
                w.bits(static_cast<uint32_t>(extra), 2);
            else if (sym == 17)
                w.bits(static_cast<uint32_t>(extra), 3);
            else if (sym == 18)
                w.bits(static_cast<uint32_t>(extra), 7);
        }
        return;
    }
    for (const int l : lit)
        w.code(cl_codes[l], cl[l]);
    for (const int l : dist)
        w.code(cl_codes[l], cl[l]);
}

bool ours(const std::vector<uint8_t> &stream, size_t expected, std::vector<uint8_t> &out)
{
    return inflate_deflate(stream.data(), stream.size(), expected, out);
}

TEST(ModInflate, StoredBlocks)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    std::vector<uint8_t> s = w.done();
    const std::vector<uint8_t> payload = {'s', 't', 'o', 'r', 'e', 'd'};
    s.insert(s.end(), {6, 0, 0xF9, 0xFF});
    s.insert(s.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out, reference;
    ASSERT_TRUE(ours(s, 6, out));
    EXPECT_EQ(out, payload);
    ASSERT_TRUE(zlib_inflate(s, 6, reference));
    EXPECT_EQ(reference, payload);
    s.push_back(0xAB); // bytes after the final block are ignored
    EXPECT_TRUE(ours(s, 6, out));
    s.pop_back();
    EXPECT_FALSE(ours(s, 5, out)); // would pass the expected length
    EXPECT_FALSE(ours(s, 7, out)); // ends one byte short
    std::vector<uint8_t> wrong = s;
    wrong[3] ^= 1; // NLEN no longer the complement of LEN
    EXPECT_FALSE(ours(wrong, 6, out));
    EXPECT_FALSE(zlib_inflate(wrong, 6, reference));
    std::vector<uint8_t> cut(s.begin(), s.end() - 1);
    EXPECT_FALSE(ours(cut, 6, out));
    // An empty stored block is an empty entry (as Info-ZIP writes some).
    const std::vector<uint8_t> empty = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    ASSERT_TRUE(zlib_inflate(empty, 0, reference));
    EXPECT_TRUE(reference.empty());
    EXPECT_TRUE(ours(empty, 0, out));
    EXPECT_TRUE(out.empty());
}

// A fixed-code block: literal codes of RFC 1951 3.2.6.
void fixed_literal(BitWriter &w, int sym)
{
    if (sym < 144)
        w.code(0x30 + static_cast<uint32_t>(sym), 8);
    else if (sym < 256)
        w.code(0x190 + static_cast<uint32_t>(sym - 144), 9);
    else if (sym < 280)
        w.code(static_cast<uint32_t>(sym - 256), 7);
    else
        w.code(0xC0 + static_cast<uint32_t>(sym - 280), 8);
}

TEST(ModInflate, FixedBlocksAndDistances)
{
    const auto stream = [](int length_sym, int dist_sym) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixed_literal(w, 'a');
        fixed_literal(w, 'b');
        fixed_literal(w, length_sym);
        w.code(static_cast<uint32_t>(dist_sym), 5);
        fixed_literal(w, 256);
        return w.done();
    };
    std::vector<uint8_t> out, reference;
    // Length 3 from distance 2: "ab" + "aba".
    const std::vector<uint8_t> good = stream(257, 1);
    ASSERT_TRUE(ours(good, 5, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababa");
    ASSERT_TRUE(zlib_inflate(good, 5, reference));
    EXPECT_EQ(reference, out);
    EXPECT_FALSE(ours(good, 4, out)); // the copy would pass the expected length
    EXPECT_FALSE(ours(good, 6, out));
    // Distance 3 reaches before the first byte.
    EXPECT_FALSE(ours(stream(257, 2), 5, out));
    EXPECT_FALSE(zlib_inflate(stream(257, 2), 5, reference));
    // Length symbols 286, 287 and distance symbols 30, 31 have no meaning.
    EXPECT_FALSE(ours(stream(286, 1), 5, out));
    EXPECT_FALSE(ours(stream(287, 1), 5, out));
    EXPECT_FALSE(ours(stream(257, 30), 5, out));
    EXPECT_FALSE(ours(stream(257, 31), 5, out));
    EXPECT_FALSE(zlib_inflate(stream(257, 30), 5, reference));
    // Block type 3.
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    EXPECT_FALSE(ours(w.done(), 0, out));
    // Literals alone: each is refused before it would pass the expected length, the one just past
    // it too. Fresh vectors hold exactly the expected bytes, so that a write past them is one past
    // the allocation (which the sanitizer build sees).
    BitWriter lw;
    lw.bits(1, 1);
    lw.bits(1, 2);
    for (const char c : std::string("abc"))
        fixed_literal(lw, c);
    fixed_literal(lw, 256);
    const std::vector<uint8_t> literals = lw.done();
    ASSERT_TRUE(zlib_inflate(literals, 3, reference));
    EXPECT_EQ(std::string(reference.begin(), reference.end()), "abc");
    std::vector<uint8_t> three, two, none;
    ASSERT_TRUE(ours(literals, 3, three));
    EXPECT_EQ(three, reference);
    EXPECT_FALSE(ours(literals, 2, two));
    EXPECT_FALSE(ours(literals, 0, none));
}

TEST(ModInflate, DynamicCodeSets)
{
    std::vector<uint8_t> out, reference;
    // A complete literal code (0-254 in 8 bits, 255 and 256 in 9) and no distance code at all.
    std::vector<int> lit(257, 8);
    lit[255] = lit[256] = 9;
    const std::vector<uint32_t> lit_codes = canonical(lit);
    {
        BitWriter w;
        dynamic_header(w, true, lit, {0});
        w.code(lit_codes['h'], 8);
        w.code(lit_codes['i'], 8);
        w.code(lit_codes[256], 9);
        const std::vector<uint8_t> s = w.done();
        // zlib takes a set without distance codes as long as no distance is used; this decoder
        // refuses every all-zero code set.
        ASSERT_TRUE(zlib_inflate(s, 2, reference));
        EXPECT_EQ(std::string(reference.begin(), reference.end()), "hi");
        EXPECT_FALSE(ours(s, 2, out));
    }
    {
        // The same with one distance code: both decode it alike.
        BitWriter w;
        dynamic_header(w, true, lit, {1, 1});
        w.code(lit_codes['h'], 8);
        w.code(lit_codes['i'], 8);
        w.code(lit_codes[256], 9);
        const std::vector<uint8_t> s = w.done();
        ASSERT_TRUE(zlib_inflate(s, 2, reference));
        ASSERT_TRUE(ours(s, 2, out));
        EXPECT_EQ(out, reference);
    }
    {
        // An incomplete literal code decodes while only its assigned codes occur (zlib refuses it).
        std::vector<int> small(257, 0);
        small['a'] = 1;
        small[256] = 2;
        const std::vector<uint32_t> codes = canonical(small);
        BitWriter w;
        dynamic_header(w, true, small, {1});
        w.code(codes['a'], 1);
        w.code(codes['a'], 1);
        w.code(codes[256], 2);
        const std::vector<uint8_t> s = w.done();
        ASSERT_TRUE(ours(s, 2, out));
        EXPECT_EQ(std::string(out.begin(), out.end()), "aa");
        EXPECT_FALSE(zlib_inflate(s, 2, reference));
        // An unassigned code (binary 11) fails.
        BitWriter u;
        dynamic_header(u, true, small, {1});
        u.code(3, 2);
        EXPECT_FALSE(ours(u.done(), 1, out));
    }
    {
        // Over-subscribed: three codes of one bit.
        std::vector<int> over(257, 0);
        over['a'] = over['b'] = over[256] = 1;
        BitWriter w;
        dynamic_header(w, true, over, {1});
        w.bits(0, 8);
        EXPECT_FALSE(ours(w.done(), 1, out));
    }
    {
        // A literal/length set that is all zeros.
        BitWriter w;
        dynamic_header(w, true, std::vector<int>(257, 0), {1});
        EXPECT_FALSE(ours(w.done(), 0, out));
    }
    {
        // Repeat code 16 with nothing before it, and a run of zeros past the declared lengths.
        BitWriter w;
        dynamic_header(w, true, std::vector<int>(257, 0), {1}, {{16, 0}});
        EXPECT_FALSE(ours(w.done(), 0, out));
        BitWriter v;
        std::vector<std::pair<int, int>> runs(2, {18, 127}); // 2 x 138 zeros
        runs.push_back({18, 0});                              // 11 more: 287 > 258
        dynamic_header(v, true, std::vector<int>(257, 0), {1}, runs);
        EXPECT_FALSE(ours(v.done(), 0, out));
    }
    {
        // A repeat that ends exactly at the last of the 257 + 1 declared lengths, and one that ends
        // one past it: 'a' and the symbol before the repeat of 2 bits, the repeat (16, three times)
        // giving the rest theirs.
        for (const bool one_past : {false, true}) {
            SCOPED_TRACE(one_past ? "one past" : "exactly");
            const int before = one_past ? 255 : 254; // the symbol the repeat copies
            std::vector<int> lit(257, 0);
            lit['a'] = lit[size_t(before)] = 2;
            for (int s = before + 1; s < 257; ++s)
                lit[size_t(s)] = 2;
            const std::vector<std::pair<int, int>> lengths = {
                {18, 'a' - 11}, {2, 0}, {18, 138 - 11}, {18, before - 'a' - 1 - 138 - 11}, {2, 0}, {16, 0}};
            BitWriter w;
            dynamic_header(w, true, lit, {2}, lengths);
            const std::vector<uint32_t> codes = canonical(lit);
            w.code(codes['a'], 2);
            w.code(codes[256], 2);
            std::vector<uint8_t> got;
            EXPECT_EQ(ours(w.done(), 1, got), !one_past);
            if (!one_past) {
                EXPECT_EQ(std::string(got.begin(), got.end()), "a");
            }
        }
    }
}

TEST(ModInflate, TruncatedAndTrailingInput)
{
    const std::vector<uint8_t> input = corpus_input(1, 5000);
    std::vector<uint8_t> packed = zlib_deflate(input, 6, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out;
    for (size_t cut = 1; cut < 8; ++cut) {
        const std::vector<uint8_t> shorter(packed.begin(), packed.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(ours(shorter, input.size(), out)) << cut;
    }
    packed.insert(packed.end(), 100, 0xEE);
    ASSERT_TRUE(ours(packed, input.size(), out));
    EXPECT_EQ(out, input);
    EXPECT_FALSE(ours({}, 0, out));
}

TEST(ModInflate, HuffmanLayout)
{
    DeflateHuffman h;
    ASSERT_TRUE(build_huffman({3, 3, 3, 3, 3, 2, 4, 4}, h)); // RFC 1951's example
    EXPECT_EQ(h.counts[2], 1);
    EXPECT_EQ(h.counts[3], 5);
    EXPECT_EQ(h.counts[4], 2);
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{5, 0, 1, 2, 3, 4, 6, 7}));
    EXPECT_FALSE(build_huffman({}, h));
    EXPECT_FALSE(build_huffman({0, 0, 0}, h));
    EXPECT_FALSE(build_huffman({16}, h));
    EXPECT_FALSE(build_huffman({1, 1, 1}, h));
    EXPECT_TRUE(build_huffman({0, 2}, h)); // incomplete
    EXPECT_EQ(h.counts[0], 1);
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{1}));
}

// Code sets at the edge of full: a complete set builds; the same with one more code of a length
// (one slot over-subscribed) fails, at every length up to the longest.
TEST(ModInflate, CodeSetsFullAndOverFullByOne)
{
    // Runs of (length, count) in symbol order.
    const auto lengths = [](const std::vector<std::pair<int, int>> &runs) {
        std::vector<uint8_t> out;
        for (const auto &[len, count] : runs)
            out.insert(out.end(), size_t(count), uint8_t(len));
        return out;
    };
    std::vector<std::pair<int, int>> staircase; // lengths 1 to 14, one each: half of what is left
    for (int len = 1; len <= 14; ++len)
        staircase.push_back({len, 1});
    auto staircase_with = [&](int extra_15) {
        std::vector<std::pair<int, int>> r = staircase;
        r.push_back({15, extra_15});
        return r;
    };
    struct Row {
        const char *name;
        std::vector<uint8_t> lengths;
        bool builds;
    };
    const Row rows[] = {
        {"two of 1 bit", lengths({{1, 2}}), true},
        {"three of 1 bit", lengths({{1, 3}}), false},
        {"256 of 8 bits", lengths({{8, 256}}), true},
        {"257 of 8 bits", lengths({{8, 257}}), false},
        {"1 bit, 128 of 8 bits", lengths({{1, 1}, {8, 128}}), true},
        {"1 bit, 129 of 8 bits", lengths({{1, 1}, {8, 129}}), false},
        {"1 to 14 bits and two of 15", lengths(staircase_with(2)), true},
        {"1 to 14 bits and three of 15", lengths(staircase_with(3)), false},
        {"32768 of 15 bits", lengths({{15, 32768}}), true},
        {"32769 of 15 bits", lengths({{15, 32769}}), false},
        {"1 bit and 16385 of 15 bits", lengths({{1, 1}, {15, 16385}}), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeflateHuffman h;
        EXPECT_EQ(build_huffman(row.lengths, h), row.builds);
    }

    // The same edge in a stream's literal/length code: symbols 0 to 13 of 1 to 14 bits, 14 and the
    // end code of 15 bits is complete (zlib takes it); a third code of 15 bits is one too many.
    std::vector<int> full(257, 0);
    for (int s = 0; s < 14; ++s)
        full[size_t(s)] = s + 1;
    full[14] = full[256] = 15;
    std::vector<int> over = full;
    over[15] = 15;
    for (const bool over_full : {false, true}) {
        SCOPED_TRACE(over_full ? "over-full" : "complete");
        const std::vector<int> &lit = over_full ? over : full;
        const std::vector<uint32_t> codes = canonical(lit);
        BitWriter w;
        dynamic_header(w, true, lit, {1});
        w.code(codes[0], lit[0]);
        w.code(codes[13], lit[13]);
        w.code(codes[256] & 0x7FFF, 15);
        const std::vector<uint8_t> s = w.done();
        std::vector<uint8_t> out, reference;
        EXPECT_EQ(zlib_inflate(s, 2, reference), !over_full);
        EXPECT_EQ(ours(s, 2, out), !over_full);
        if (!over_full) {
            EXPECT_EQ(out, (std::vector<uint8_t>{0, 13}));
        }
    }
}

} // namespace
