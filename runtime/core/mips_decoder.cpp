// mips_decoder: R3000A instruction decoding and one-line disassembly.
// Mnemonics come from constant tables indexed by opcode/funct, so decode is a handful of
// shifts and loads with no allocation; psx_disasm_one formats with snprintf into the caller's buffer.
#include "runtime/core/mips_decoder.h"

#include "runtime/core/ps1_exe.h"

#include <algorithm>
#include <cstdio>

namespace Velmorath {

namespace {

// Splits a 32-bit instruction word into a record and, on request, prints that record as one line
// of text. decode fills the bit fields first, because the group decoders and the flag pass read
// them from the record, then settles format and mnemonic by opcode, adds targets and classifies
// last, since the flags depend on the format. psx_disasm_one runs decode and passes the record to
// format_insn, which picks the operand layout from format, opcode and funct. Nothing is kept
// between calls.
constexpr const char *kUnknown = "???";

// Primary opcodes that decode on their own (I-type and J-type); the groups 0, 1, 16 and 18
// have their own decoders and null here.
constexpr const char *kOpcodeNames[64] = {
    nullptr, nullptr, "J",    "JAL",   "BEQ",  "BNE", "BLEZ",  "BGTZ",
    "ADDI",  "ADDIU", "SLTI", "SLTIU", "ANDI", "ORI", "XORI",  "LUI",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "LB",    "LH",    "LWL",  "LW",    "LBU",  "LHU", "LWR",   nullptr,
    "SB",    "SH",    "SWL",  "SW",    nullptr, nullptr, "SWR", nullptr,
    nullptr, nullptr, "LWC2", nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "SWC2", nullptr, nullptr, nullptr, nullptr, nullptr};

// SPECIAL functions by funct; null marks a function the R3000A does not have.
constexpr const char *kSpecialNames[64] = {
    "SLL",   nullptr, "SRL",   "SRA",   "SLLV",    nullptr, "SRLV",  "SRAV",
    "JR",    "JALR",  nullptr, nullptr, "SYSCALL", "BREAK", nullptr, nullptr,
    "MFHI",  "MTHI",  "MFLO",  "MTLO",  nullptr,   nullptr, nullptr, nullptr,
    "MULT",  "MULTU", "DIV",   "DIVU",  nullptr,   nullptr, nullptr, nullptr,
    "ADD",   "ADDU",  "SUB",   "SUBU",  "AND",     "OR",    "XOR",   "NOR",
    nullptr, nullptr, "SLT",   "SLTU",  nullptr,   nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr};

// GTE command names by the low 6 bits of the command word.
constexpr const char *kGteNames[64] = {
    "GTE",   "RTPS",  "GTE",  "GTE",   "GTE",  "GTE",   "NCLIP", "GTE",
    "GTE",   "GTE",   "GTE",  "GTE",   "OP",   "GTE",   "GTE",   "GTE",
    "DPCS",  "INTPL", "MVMVA", "NCDS", "CDP",  "GTE",   "NCDT",  "GTE",
    "GTE",   "GTE",   "GTE",  "NCCS",  "CC",   "GTE",   "NCS",   "GTE",
    "NCT",   "GTE",   "GTE",  "GTE",   "GTE",  "GTE",   "GTE",   "GTE",
    "SQR",   "DCPL",  "DPCT", "GTE",   "GTE",  "AVSZ3", "AVSZ4", "GTE",
    "RTPT",  "GTE",   "GTE",  "GTE",   "GTE",  "GTE",   "GTE",   "GTE",
    "GTE",   "GTE",   "GTE",  "GTE",   "GTE",  "GPF",   "GPL",   "NCCT"};

// Opcode and funct numbers that decoding and disassembly switch on; switching on numbers rather
// than comparing mnemonic text keeps both cheap.
enum : uint8_t {
    // Several of these serve as range ends: 4 to 7 are branches, 8 to 15 immediate arithmetic, 32
    // to 38 loads and 40 to 43 stores. Numbers inside a range therefore need no name here, and SWR
    // at 46 is tested on its own because 44 and 45 are not instructions in the name table.
    kOpSpecial = 0,
    kOpRegimm = 1,
    kOpJ = 2,
    kOpJal = 3,
    kOpBeq = 4,
    kOpBne = 5,
    kOpBlez = 6,
    kOpBgtz = 7,
    kOpAddi = 8,
    kOpAddiu = 9,
    kOpSlti = 10,
    kOpSltiu = 11,
    kOpAndi = 12,
    kOpOri = 13,
    kOpXori = 14,
    kOpLui = 15,
    kOpCop0 = 16,
    kOpCop2 = 18,
    kOpLb = 32,
    kOpLwr = 38,
    kOpSb = 40,
    kOpSw = 43,
    kOpSwr = 46,
    kOpLwc2 = 50,
    kOpSwc2 = 58,
};

// Functions without a name here, such as ADD to SLTU at 32 to 43, take the three-register layout
// in format_insn, so a new function with other operands needs its own entry and case.
enum : uint8_t {
    kFnSll = 0,
    kFnSrl = 2,
    kFnSra = 3,
    kFnSllv = 4,
    kFnSrlv = 6,
    kFnSrav = 7,
    kFnJr = 8,
    kFnJalr = 9,
    kFnSyscall = 12,
    kFnBreak = 13,
    kFnMfhi = 16,
    kFnMthi = 17,
    kFnMflo = 18,
    kFnMtlo = 19,
    kFnMult = 24,
    kFnDivu = 27,
};

// Covers opcodes 1 and 4 to 7. J and JAL, 2 and 3, are left out because their target comes from
// the 26-bit field and not from the 16-bit offset.
bool is_branch_opcode(uint8_t op)
{
    return op == kOpRegimm || (op >= kOpBeq && op <= kOpBgtz);
}

}  // namespace

// A null table entry turns the format invalid, which keeps the class flags clear and makes the
// disassembler print the raw word. Funct 5, for example, becomes SPECIAL? and prints as .word.
const char *MipsDecoder::decode_special(DecodedInstruction &insn)
{
    const char *name = kSpecialNames[insn.funct & 0x3F];
    insn.format = kMipsFormatRegister;
    if (name == nullptr) {
        name = "SPECIAL?";
        insn.format = kMipsFormatInvalid;
    }
    insn.mnemonic = name;
    return name;
}

const char *MipsDecoder::decode_regimm(DecodedInstruction &insn)
{
    const char *name;
    insn.format = kMipsFormatRegimm;
    // In this group rt selects the operation instead of naming a register, which is why the text
    // form shows just rs and the target.
    switch (insn.rt) {
        case 0: name = "BLTZ"; break;
        case 1: name = "BGEZ"; break;
        case 16: name = "BLTZAL"; break;
        case 17: name = "BGEZAL"; break;
        default:
            name = "REGIMM?";
            insn.format = kMipsFormatInvalid;
            break;
    }
    insn.mnemonic = name;
    return name;
}

// An rs value with no known transfer keeps the name COP0 and a valid format; format_insn then has
// to catch it and print the raw word.
const char *MipsDecoder::decode_cop0(DecodedInstruction &insn)
{
    const char *name = "COP0";
    if (insn.rs == 16)
        name = insn.funct == 0x10 ? "RFE" : "COP0CO";
    else if (insn.rs == 4)
        name = "MTC0";
    else if (insn.rs == 0)
        name = "MFC0";
    insn.format = kMipsFormatCop0;
    insn.mnemonic = name;
    return name;
}

const char *MipsDecoder::decode_cop2(DecodedInstruction &insn)
{
    const char *name;
    switch (insn.rs) {
        case 0: name = "MFC2"; break;
        case 2: name = "CFC2"; break;
        case 4: name = "MTC2"; break;
        case 6: name = "CTC2"; break;
        // Bit 25 is the top bit of the five-bit rs field, so rs 16 to 31 is a GTE command and the
        // rest, such as 1 or 3, stays COP2. The command's own name is looked up later from the low
        // 6 bits.
        default: name = (insn.raw & (1u << 25)) ? "GTE" : "COP2"; break;
    }
    insn.format = kMipsFormatCop2;
    insn.mnemonic = name;
    return name;
}

DecodedInstruction MipsDecoder::decode(uint32_t word, uint32_t address)
{
    DecodedInstruction insn;
    insn.raw = word;
    insn.address = address;
    insn.format = kMipsFormatInvalid;
    insn.mnemonic = kUnknown;
    // Example: 0x27BDFFE8 splits into opcode 9, rs 29, rt 29 and immediate -24, and prints as
    // ADDIU $sp, $sp, -24.
    insn.rs = static_cast<uint8_t>((word >> 21) & 0x1F);
    insn.rt = static_cast<uint8_t>((word >> 16) & 0x1F);
    insn.rd = static_cast<uint8_t>((word >> 11) & 0x1F);
    insn.shamt = static_cast<uint8_t>((word >> 6) & 0x1F);
    insn.funct = static_cast<uint8_t>(word & 0x3F);
    // The same 16 bits are kept signed here and unsigned in uimm: 0xFFFC is -4 for offsets and
    // arithmetic but 65532 for the logical immediates.
    insn.imm = static_cast<int16_t>(word & 0xFFFF);
    insn.uimm = static_cast<uint16_t>(word & 0xFFFF);
    insn.target = word & 0x03FFFFFF;
    insn.opcode = static_cast<uint8_t>(word >> 26);
    insn.simm = insn.imm;

    const uint8_t op = insn.opcode;
    switch (op) {
        case kOpSpecial: decode_special(insn); break;
        case kOpRegimm: decode_regimm(insn); break;
        case kOpCop0: decode_cop0(insn); break;
        case kOpCop2: decode_cop2(insn); break;
        case kOpJ:
        case kOpJal:
            insn.format = kMipsFormatJump;
            insn.mnemonic = kOpcodeNames[op];
            insn.jump_target = compute_jump_target(address, insn.target);
            break;
        default:
            if (kOpcodeNames[op] != nullptr) {
                insn.format = kMipsFormatImmediate;
                insn.mnemonic = kOpcodeNames[op];
            }
            break;
    }
    // An unknown REGIMM function still gets its branch target, as the field layout implies one.
    if (is_branch_opcode(op))
        insn.branch_target = compute_branch_target(address, insn.imm);

    set_classification_flags(insn);
    // The zero word has already decoded as SLL with a valid register format; just the mnemonic is
    // replaced, so code that tests the format does not see a NOP as invalid.
    if (word == 0)
        insn.mnemonic = "NOP";
    return insn;
}

void MipsDecoder::set_classification_flags(DecodedInstruction &insn)
{
    insn.is_branch = insn.is_jump = insn.is_load = insn.is_store = insn.is_arith = false;
    insn.is_syscall = insn.is_break = insn.is_return = insn.has_delay_slot = false;
    // Set before the early return, so a NOP carries this flag and no other.
    insn.is_zero_word = insn.raw == 0;
    if (insn.format == kMipsFormatInvalid || insn.raw == 0)
        return;

    const uint8_t op = insn.opcode;
    if (op == kOpSpecial) {
        switch (insn.funct) {
            case kFnJr:
                insn.is_jump = insn.has_delay_slot = true;
                // A jump through $ra is taken as a function return; JR through another register is
                // a plain jump.
                insn.is_return = insn.rs == 31;
                return;
            case kFnJalr: insn.is_jump = insn.has_delay_slot = true; return;
            case kFnSyscall: insn.is_syscall = true; return;
            case kFnBreak: insn.is_break = true; return;
            // What remains counts as arithmetic, including multiplies, divides and the HI/LO
            // moves. Functions missing from the table left earlier with the invalid format.
            default: insn.is_arith = true; return;
        }
    }
    if (op == kOpJ || op == kOpJal) {
        insn.is_jump = insn.has_delay_slot = true;
        return;
    }
    // An unknown REGIMM word has already returned as invalid, so it has a branch target but
    // neither the branch nor the delay slot flag.
    if (is_branch_opcode(op)) {
        insn.is_branch = insn.has_delay_slot = true;
        return;
    }
    if (op >= kOpAddi && op <= kOpLui) {
        insn.is_arith = true;
        return;
    }
    if ((op >= kOpLb && op <= kOpLwr) || op == kOpLwc2) {
        insn.is_load = true;
        return;
    }
    // COP0 and COP2 words match none of these tests and end with no class flag set.
    if ((op >= kOpSb && op <= kOpSw) || op == kOpSwr || op == kOpSwc2)
        insn.is_store = true;
}

const char *MipsDecoder::register_name(uint8_t reg)
{
    return reg < 32 ? kRegisterNames[reg] : "$??";
}

bool MipsDecoder::is_nop(uint32_t word)
{
    return word == 0;
}

// The offset is sign-extended before the shift and counts from the delay slot. At 0x80010000 an
// offset of -1 gives 0x80010000, a branch to itself.
uint32_t MipsDecoder::compute_branch_target(uint32_t address, int16_t offset)
{
    // Unsigned arithmetic: the guest address space wraps, and signed overflow is undefined.
    return address + (static_cast<uint32_t>(static_cast<int32_t>(offset)) << 2) + 4;
}

// The top four bits come from the delay slot's address, not the jump's own: a jump at 0x8FFFFFFC
// lands in the 0x90000000 region. At 0x80010000, target 0x4000 gives 0x80010000.
uint32_t MipsDecoder::compute_jump_target(uint32_t address, uint32_t target)
{
    return ((address + 4) & 0xF0000000u) | ((target & 0x03FFFFFFu) << 2);
}

const char *MipsDecoder::get_mnemonic(const DecodedInstruction &insn)
{
    return insn.mnemonic != nullptr ? insn.mnemonic : kUnknown;
}

// Data words inside the text are decoded like code, so the index in the result times 4 is always
// the offset from the load address.
std::vector<DecodedInstruction> MipsDecoder::decode_executable(const PS1Executable &exe)
{
    std::vector<DecodedInstruction> out;
    const uint32_t load = exe.header.load_address();
    const uint32_t text_size = exe.header.text_size();
    const size_t code_size = exe.code.size();
    // Words whose offset is inside the text and whose 4 bytes are all held. Sizing by the code
    // actually present, not by t_size alone, keeps a header that claims gigabytes from
    // reserving them when the executable was never validated.
    const size_t words = std::min<size_t>((size_t {text_size} + 3) / 4, code_size / 4);
    // A text size of 6 rounds up to two words, but 7 code bytes hold one whole word, so one is
    // decoded. Below 4 the reserve is skipped and the vector grows by itself.
    if (text_size >= 4)
        out.reserve(words);
    for (size_t i = 0; i < words; ++i) {
        const uint8_t *p = exe.code.data() + i * 4;
        // Built byte by byte as little-endian, so neither the host's byte order nor the alignment
        // of the code buffer matters.
        const uint32_t word =
            uint32_t {p[0]} | (uint32_t {p[1]} << 8) | (uint32_t {p[2]} << 16) | (uint32_t {p[3]} << 24);
        out.push_back(decode(word, load + static_cast<uint32_t>(i * 4)));
    }
    return out;
}

namespace {

const char *reg(uint8_t r)
{
    return MipsDecoder::register_name(r);
}

// Formats one decoded instruction; returns snprintf's result (the untruncated length or < 0).
int format_insn(const DecodedInstruction &d, char *buf, size_t size)
{
    const uint32_t w = d.raw;
    const char *m = MipsDecoder::get_mnemonic(d);
    if (d.format == kMipsFormatInvalid)
        return snprintf(buf, size, ".word 0x%08X", w);
    // Without this test the zero word would reach the SLL case and print NOP followed by three
    // operands.
    if (w == 0)
        return snprintf(buf, size, "NOP");

    switch (d.opcode) {
        case kOpSpecial:
            switch (d.funct) {
                case kFnJr: return snprintf(buf, size, "%-8s %s", m, reg(d.rs));
                case kFnJalr: return snprintf(buf, size, "%-8s %s, %s", m, reg(d.rd), reg(d.rs));
                case kFnSll:
                case kFnSrl:
                case kFnSra: return snprintf(buf, size, "%-8s %s, %s, %d", m, reg(d.rd), reg(d.rt), d.shamt);
                case kFnMfhi:
                case kFnMflo: return snprintf(buf, size, "%-8s %s", m, reg(d.rd));
                case kFnMthi:
                case kFnMtlo: return snprintf(buf, size, "%-8s %s", m, reg(d.rs));
                case kFnSyscall:
                case kFnBreak: return snprintf(buf, size, "%s", m);
                // Variable shifts show the shifted register rt before the amount in rs, the
                // reverse of the default order below.
                case kFnSllv:
                case kFnSrlv:
                case kFnSrav:
                    return snprintf(buf, size, "%-8s %s, %s, %s", m, reg(d.rd), reg(d.rt), reg(d.rs));
                default:
                    if (d.funct >= kFnMult && d.funct <= kFnDivu)
                        return snprintf(buf, size, "%-8s %s, %s", m, reg(d.rs), reg(d.rt));
                    return snprintf(buf, size, "%-8s %s, %s, %s", m, reg(d.rd), reg(d.rs), reg(d.rt));
            }
        case kOpJ:
        case kOpJal: return snprintf(buf, size, "%-8s 0x%08X", m, d.jump_target);
        case kOpCop2:
            switch (d.rs) {
                case 0:
                case 4: return snprintf(buf, size, "%-8s %s, $%s", m, reg(d.rt), kCop2Data[d.rd]);
                case 2:
                case 6: return snprintf(buf, size, "%-8s %s, $%s", m, reg(d.rt), kCop2Ctrl[d.rd]);
                default: break;
            }
            // This is the bit 25 test of decode_cop2 seen through rs. Word 0x4A180001 has rs 16
            // and low bits 1, so it prints RTPS with the 25 command bits, 0x0180001.
            if (d.rs & 0x10)
                return snprintf(buf, size, "%-8s 0x%07X", kGteNames[w & 0x3F], w & 0x1FFFFFFu);
            return snprintf(buf, size, ".word 0x%08X", w);
        case kOpCop0:
            if (d.rs == 0 || d.rs == 4)
                return snprintf(buf, size, "%-8s %s, $%u", m, reg(d.rt), static_cast<unsigned>(d.rd));
            if (d.rs == 16 && d.funct == 0x10)
                return snprintf(buf, size, "%s", m);
            return snprintf(buf, size, ".word 0x%08X", w);
        case kOpRegimm:
        case kOpBlez:
        case kOpBgtz: return snprintf(buf, size, "%-8s %s, 0x%08X", m, reg(d.rs), d.branch_target);
        case kOpBeq:
        case kOpBne:
            return snprintf(buf, size, "%-8s %s, %s, 0x%08X", m, reg(d.rs), reg(d.rt), d.branch_target);
        case kOpLui: return snprintf(buf, size, "%-8s %s, 0x%04X", m, reg(d.rt), d.uimm);
        // The CPU zero-extends logical immediates, so they print as unsigned hex, while the
        // arithmetic ones below print as signed decimals.
        case kOpAndi:
        case kOpOri:
        case kOpXori: return snprintf(buf, size, "%-8s %s, %s, 0x%04X", m, reg(d.rt), reg(d.rs), d.uimm);
        case kOpAddi:
        case kOpAddiu:
        case kOpSlti:
        case kOpSltiu: return snprintf(buf, size, "%-8s %s, %s, %d", m, reg(d.rt), reg(d.rs), d.imm);
        case kOpLwc2:
        case kOpSwc2: return snprintf(buf, size, "%-8s $%s, %d(%s)", m, kCop2Data[d.rt], d.imm, reg(d.rs));
        default:
            // Only loads and stores remain: every other opcode decoded as format 7 above.
            return snprintf(buf, size, "%-8s %s, %d(%s)", m, reg(d.rt), d.imm, reg(d.rs));
    }
}

}  // namespace

}  // namespace Velmorath

// Looks at the low 6 bits alone and does not check that the word is a GTE command; the caller must
// know that.
const char *gte_cmd_name(uint32_t word)
{
    return Velmorath::kGteNames[word & 0x3F];
}

uint32_t psx_disasm_one(uint32_t word, uint32_t address, char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    const Velmorath::DecodedInstruction d = Velmorath::MipsDecoder::decode(word, address);
    const int n = Velmorath::format_insn(d, buf, size);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    const uint32_t len = static_cast<uint32_t>(n);
    // snprintf reports the length the full line would have had. With a size of 8 and a
    // 20-character line, 7 characters were written and 7 is returned.
    return len < size ? len : size - 1;
}
