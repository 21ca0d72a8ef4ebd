// mdec internals shared by the register side (mdec.cpp), the decoder (mdec_decode.cpp) and the SSE2
// routines (mdec_sse2.cpp): the device record and the table of decoding kernels. Exposed to this
// module's tests and benchmark so that every kernel is checked against the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

// The device record. Buffers grow by doubling and are never shrunk; only the register side frees
// them (mdec_init).
struct MdecState {
    uint32_t command;            // last command word accepted
    uint32_t expected_halfwords; // parameter halfwords the current command needs
    uint32_t input_count;        // parameter halfwords received so far
    uint16_t *input;             // parameter halfwords in arrival order
    uint32_t input_capacity;     // allocated halfwords of input
    uint8_t *output;             // decoded bytes of the last decode command
    uint32_t output_size;        // valid bytes in output
    uint32_t output_pos;         // next byte the guest reads
    uint32_t output_capacity;    // allocated bytes of output
    uint8_t quant_luma[64];      // luminance quantisation, zigzag order
    uint8_t quant_chroma[64];    // chrominance quantisation, zigzag order
    int16_t scale[64];           // IDCT matrix, transposed and shifted right by 3: scale[8a + b] = M[b][a] >> 3
    uint8_t output_bit15;        // command bit 25: set bit 15 of 15-bit pixels
    uint8_t output_signed;       // command bit 26: signed samples
    uint8_t output_depth;        // command bits 27-28: 0/1 monochrome, 2 24-bit, 3 15-bit
    uint8_t current_block;       // status bits 16-18 (4 after every command start and reset)
    uint8_t busy;                // a command collects parameters
    uint8_t input_full;          // reported and saved, never consulted (only a snapshot sets it)
    uint8_t enable_dma_in;       // control bit 30
    uint8_t enable_dma_out;      // control bit 29
    uint32_t last_status;        // status word most recently read by the guest
    uint32_t decode_macroblocks; // macroblocks (colour) or blocks (monochrome) of the last decode
    uint32_t decode_blocks;      // 8x8 blocks the run-length decoder started in the last decode
    uint32_t decode_stop_reason; // 0 none yet, 1 input consumed, 2..7 the block (Cr, Cb, Y1..Y4) that found no input
    uint32_t decode_input_pos;   // halfword where the last decode stopped
    uint32_t decode_input_end;   // halfwords available to the last decode
    uint32_t dma_in_words;       // words reported by finished DMA-in transfers
    uint32_t dma_out_words;      // output words read since the last decode started
    uint32_t dma_read_underflows; // output words read past the end since the last decode started
};

// Growth of the buffers: from the current capacity (or the first size) doubling until need fits.
// False (buffer and capacity unchanged) when the allocation fails.
constexpr uint32_t kMdecFirstInputHalfwords = 256;
constexpr uint32_t kMdecFirstOutputBytes = 4096;
bool mdec_grow_input(MdecState &m, uint32_t halfwords);
bool mdec_grow_output(MdecState &m, uint32_t bytes);

// ---- Decoding kernels ----
// Blocks are 64 int16 row-major; scale is the stored (transposed, pre-shifted) matrix. The colour
// rows take 8 Y values and the 4 Cb and 4 Cr values they share, all in -128..127.
struct MdecKernels {
    const char *name;
    // Two-pass IDCT of any block, in place; results -128..127.
    void (*idct)(int16_t *block, const int16_t *scale);
    // The same for a block whose 63 AC values are zero.
    void (*idct_dc_only)(int16_t *block, const int16_t *scale);
    // 24 bytes R, G, B per pixel; sign is 0 for unsigned output and 0x80 for signed.
    void (*row24)(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out);
    // 8 little-endian 15-bit pixels (16 bytes); flip is XORed into each (0x8000 bit 15, 0x4210 signed).
    void (*row15)(const int16_t *y, const int16_t *cb, const int16_t *cr, uint16_t flip, uint8_t *out);
};

// The plain arithmetic, on any machine; the reference the fast kernels must equal.
extern const MdecKernels kMdecPortableKernels;
// The SSE2 kernels, or null when the build target has no SSE2.
const MdecKernels *mdec_sse2_kernels();
// Compares k with the portable kernels over the start-up test blocks and rows (fixed generator
// seeds). True when every result is equal; otherwise false with the first difference in why.
bool mdec_kernels_self_test(const MdecKernels &k, char *why, size_t why_len);
// Runs the self-test on fast (when not null) and decodes with it when it passes, else with the
// portable kernels (logging the difference once).
void mdec_kernels_select(const MdecKernels *fast);
// The kernels decode commands use now.
const MdecKernels &mdec_kernels_active();

// The SSE2 kernels by name (x86 builds only; the table above is how the decoder reaches them).
void idct_block_sse2(int16_t *block, const int16_t *scale);
void idct_block_dc_only_sse2(int16_t *block, const int16_t *scale);
void mdec_encode_row24_sse2(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out);
void mdec_encode_row15_sse2(const int16_t *y, const int16_t *cb, const int16_t *cr, uint16_t flip, uint8_t *out);

// The portable kernels by name.
void idct_block_portable(int16_t *block, const int16_t *scale);
void idct_block_dc_only(int16_t *block, const int16_t *scale);
void mdec_encode_row24_portable(const int16_t *y, const int16_t *cb, const int16_t *cr, uint8_t sign, uint8_t *out);
void mdec_encode_row15_portable(const int16_t *y, const int16_t *cb, const int16_t *cr, uint16_t flip, uint8_t *out);

// ---- Decode command ----
// Run-length decoding and dequantisation of one block from m.input at halfword pos (advanced), with
// end halfwords available; ac tells whether any AC value is nonzero. False, consuming nothing,
// when pos >= end.
bool mdec_rle_block(MdecState &m, int16_t *block, const uint8_t *quant, uint32_t &pos, uint32_t end, bool &ac);
// mdec_rle_block followed by the IDCT.
bool decode_rle_block(MdecState &m, int16_t *block, const uint8_t *quant, uint32_t &pos, uint32_t end);
// Runs a decode command over m.input[0, input_count): resets the decode statistics, replaces the
// output and fills it at m.output_depth. The caller counts the command and stamps colour decodes.
void mdec_decode_command(MdecState &m);
