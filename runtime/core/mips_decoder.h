// mips_decoder: decodes R3000A instruction words (integer ISA, COP0 transfers, GTE forms) into
// fields, an upper-case mnemonic, targets and classification flags, and renders one word as text.
// Stateless and allocation-free per word: mnemonics point at static text, so decoding suits
// diagnostic hot paths (instruction logs, probes, the debug server's disassembly).
#pragma once

#include <cstdint>
#include <vector>

namespace Velmorath {

struct PS1Executable;

// ABI names of the 32 general registers ($fp is register 30).
inline constexpr const char *kRegisterNames[32] = {
    "$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3",
    "$t0",   "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7",
    "$s0",   "$s1", "$s2", "$s3", "$s4", "$s5", "$s6", "$s7",
    "$t8",   "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra"};

// GTE data registers (MFC2/MTC2, LWC2/SWC2), in register order.
inline constexpr const char *kCop2Data[32] = {
    "VXY0", "VZ0",  "VXY1", "VZ1",  "VXY2", "VZ2",  "RGB",  "OTZ",
    "IR0",  "IR1",  "IR2",  "IR3",  "SXY0", "SXY1", "SXY2", "SXYP",
    "SZ0",  "SZ1",  "SZ2",  "SZ3",  "RGB0", "RGB1", "RGB2", "RES1",
    "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR"};

// GTE control registers (CFC2/CTC2), in register order.
inline constexpr const char *kCop2Ctrl[32] = {
    "RT11RT12", "RT13RT21", "RT22RT23", "RT31RT32", "RT33",   "TRX",    "TRY",    "TRZ",
    "L11L12",   "L13L21",   "L22L23",   "L31L32",   "L33",    "RBK",    "GBK",    "BBK",
    "LR1LR2",   "LR3LG1",   "LG2LG3",   "LB1LB2",   "LB3",    "RFC",    "GFC",    "BFC",
    "OFX",      "OFY",      "H",        "DQA",      "DQB",    "ZSF3",   "ZSF4",   "FLAG"};

// Instruction formats held in DecodedInstruction::format.
enum : uint32_t {
    kMipsFormatImmediate = 1,
    kMipsFormatJump = 2,
    kMipsFormatRegister = 3,
    kMipsFormatRegimm = 4,
    kMipsFormatCop0 = 5,
    kMipsFormatCop2 = 6,
    kMipsFormatInvalid = 7,
};

// One decoded word. `mnemonic` points at static text (never freed); null only in a
// default-constructed record, which get_mnemonic reports as "???".
struct DecodedInstruction {
    uint32_t raw = 0;
    uint32_t address = 0;
    uint32_t format = 0;
    uint8_t rs = 0;
    uint8_t rt = 0;
    uint8_t rd = 0;
    uint8_t shamt = 0;
    uint8_t funct = 0;
    int16_t imm = 0;
    uint16_t uimm = 0;
    uint32_t target = 0;
    uint8_t opcode = 0;
    uint32_t jump_target = 0;
    uint32_t branch_target = 0;
    int32_t simm = 0;
    bool is_branch = false;
    bool is_jump = false;
    bool is_load = false;
    bool is_store = false;
    bool is_arith = false;
    bool is_zero_word = false;
    bool is_syscall = false;
    bool is_break = false;
    bool is_return = false;
    bool has_delay_slot = false;
    const char *mnemonic = nullptr;
};

class MipsDecoder {
public:
    // Decodes `word` found at guest `address`. Unknown words get format 7 and "???"
    // (or "SPECIAL?"/"REGIMM?"); the word 0 gets "NOP".
    static DecodedInstruction decode(uint32_t word, uint32_t address);

    // Group decoders: take a record whose bit fields are filled, set its format and
    // mnemonic for that opcode group and return the mnemonic.
    static const char *decode_special(DecodedInstruction &insn);
    static const char *decode_regimm(DecodedInstruction &insn);
    static const char *decode_cop0(DecodedInstruction &insn);
    static const char *decode_cop2(DecodedInstruction &insn);

    // Clears and recomputes the classification flags from format, opcode and fields.
    static void set_classification_flags(DecodedInstruction &insn);

    // ABI register name; "$??" for numbers 32 and above.
    static const char *register_name(uint8_t reg);
    static bool is_nop(uint32_t word);
    // Target of a branch at `address` with a 16-bit word offset (relative to the delay slot).
    static uint32_t compute_branch_target(uint32_t address, int16_t offset);
    // Target of J/JAL at `address`; only the low 26 bits of `target` are an instruction field.
    static uint32_t compute_jump_target(uint32_t address, uint32_t target);
    // The record's mnemonic, or "???" when it has none.
    static const char *get_mnemonic(const DecodedInstruction &insn);

    // Decodes the text of a parsed executable word by word from its load address. Stops at
    // the end of the header's text size or of the code bytes, whichever comes first.
    static std::vector<DecodedInstruction> decode_executable(const PS1Executable &exe);
};

}  // namespace Velmorath

// GTE command name by the command's low 6 bits; "GTE" for an unnamed command.
const char *gte_cmd_name(uint32_t word);

// Disassembles `word` at guest `address` into `buf` as one line (upper-case mnemonic padded
// to 8 columns, ABI and GTE register names). Writes at most size - 1 characters plus the
// terminator and returns the characters written; a null buffer or size 0 writes nothing
// and returns 0.
uint32_t psx_disasm_one(uint32_t word, uint32_t address, char *buf, uint32_t size);
