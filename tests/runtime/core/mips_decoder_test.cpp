// Tests of the MIPS decoder and disassembler: agreement with binutils objdump on every word
// of our own cross-compiled guest objects, the documented edge cases, the disassembly forms,
// classification flags and the GTE command names.
#include "runtime/core/mips_decoder.h"

#include "runtime/core/ps1_exe.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Velmorath::DecodedInstruction;
using Velmorath::MipsDecoder;

// Runs psx_disasm_one into a local buffer and returns a std::string copy, so results can be
// compared by content. The address matters for branches and jumps, whose printed targets depend on
// it; other callers can leave it at 0.
std::string disasm(uint32_t word, uint32_t address = 0)
{
    char buf[128];
    psx_disasm_one(word, address, buf, sizeof buf);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// objdump agreement
//
// The reference is `mipsel-linux-gnu-objdump -d -z -M no-aliases` of isa.S (every instruction
// group written out) and compiled.c (what gcc emits for ordinary C). Where the two
// disassemblers spell things differently, the test maps objdump's spelling onto ours:
//   - objdump writes lower-case mnemonics and registers without "$"; register 30 is "s8"
//     (ours "$fp"); COP0 registers appear as their R3000 names (c0_sr = 12) or "$n".
//   - "c2 0xNNNNNNN" is a GTE command: ours names it by its low 6 bits (gte_cmd_name) and the
//     operand is the same 25-bit field.
//   - DIV/DIVU are printed with a leading "zero" destination; JALR with rd = $ra omits rd.
//   - SYSCALL/BREAK codes are not part of our decoded record, so those operands are ignored.
//   - objdump decodes words the R3000A does not have (TLB operations, CFC0/CTC0, BC2F,
//     COP1/COP3 and LWC1/SWC1/LWC3); ours reports them as COP0CO, COP0, COP2 or "???" and
//     disassembles them as ".word" (kObjdumpOnly below).
//   - A ".word" from objdump must be a ".word" of ours with the same value.

struct ListingRow {
    // Relative to the section start in the object listings, absolute in the listing of the linked
    // executable.
    uint32_t address = 0;
    uint32_t word = 0;
    std::string mnemonic;               // objdump's, lower case
    std::vector<std::string> operands;  // split on ',', symbol suffixes " <...>" removed
    // The untouched listing line, kept for failure messages.
    std::string line;
};

// Turns an objdump listing into rows, one per instruction line. A file that can't be opened
// records a failure but still returns an empty vector, because a gtest ASSERT can't be used in a
// function that returns a value; callers must therefore check that they got enough rows.
std::vector<ListingRow> read_listing(const std::string &path)
{
    std::vector<ListingRow> rows;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    // Captures address, word, mnemonic and optional operands. The separators are literal: a colon
    // and tab after the address, a space and tab after the eight hex digits, a tab before the
    // operands. An objdump with another layout would match nothing and give an empty listing.
    static const std::regex kLine(R"(^\s*([0-9a-f]+):\t([0-9a-f]{8}) \t(\S+)(?:\t(.*))?$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // Section headings, symbol labels and blank lines fail the match and are skipped.
        if (!std::regex_match(line, m, kLine))
            continue;
        ListingRow row;
        row.address = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
        row.word = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
        row.mnemonic = m[3].str();
        row.line = line;
        // Group 4 doesn't take part in the match for instructions without operands; its str() is
        // then empty and the row keeps an empty operand list.
        std::string ops = m[4].str();
        // Branch and jump targets carry a symbol, as in "a0,10 <alu+0x10>". Cutting from " <" to
        // the end leaves "a0,10", ready to be split on the comma.
        if (auto sym = ops.find(" <"); sym != std::string::npos)
            ops.erase(sym);
        std::stringstream ss(ops);
        for (std::string op; std::getline(ss, op, ',');)
            if (!op.empty())
                row.operands.push_back(op);
        rows.push_back(row);
    }
    return rows;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    // istreambuf_iterator reads raw characters; istream_iterator would skip bytes that look like
    // white space and shift each word after them.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The position in the table is the register number. An unknown name gives -1, which no 5-bit
// register field can equal, so it shows up as a mismatch.
int objdump_gpr(const std::string &name)
{
    static const char *kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3",
        "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp",
        "sp", "s8", "ra"};
    for (int i = 0; i < 32; ++i)
        if (name == kNames[i])
            return i;
    return -1;
}

// "$n" as printed for coprocessor registers.
int objdump_numbered(const std::string &name)
{
    if (name.size() < 2 || name[0] != '$')
        return -1;
    return std::atoi(name.c_str() + 1);
}

// Tries the R3000 names first, then the "$n" form, so "c0_sr" and "$12" both give 12. Text in
// neither form ends as -1.
int objdump_cop0(const std::string &name)
{
    static const std::map<std::string, int> kNames = {{"c0_index", 0}, {"c0_random", 1}, {"c0_entrylo", 2},
        {"c0_context", 4}, {"c0_badvaddr", 8}, {"c0_entryhi", 10}, {"c0_sr", 12}, {"c0_cause", 13},
        {"c0_epc", 14}, {"c0_prid", 15}};
    auto it = kNames.find(name);
    return it != kNames.end() ? it->second : objdump_numbered(name);
}

// Base 0 lets the prefix choose the radix, since objdump mixes both: "-16" reads as decimal and
// "0xffff" as 65535.
int64_t number(const std::string &text)
{
    return std::strtoll(text.c_str(), nullptr, 0);
}

// Targets are printed as bare hex without "0x", so number() would misread "80010000" as a decimal
// value; the base has to be fixed at 16 here.
uint32_t hex_target(const std::string &text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// objdump mnemonics for words the R3000A decoder deliberately does not decode.
const std::map<std::string, std::string> kObjdumpOnly = {{"tlbr", "COP0CO"}, {"tlbwi", "COP0CO"},
    {"tlbwr", "COP0CO"}, {"tlbp", "COP0CO"}, {"c0", "COP0CO"}, {"cfc0", "COP0"}, {"ctc0", "COP0"},
    {"bc2f", "COP2"}, {"bc2t", "COP2"}, {"mfc1", "???"}, {"mfc3", "???"}, {"lwc1", "???"}, {"swc1", "???"},
    {"lwc3", "???"}};

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char where plain char is signed.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Returns "" when `d` agrees with objdump's row, else what differs.
std::string compare_with_objdump(const ListingRow &row, const DecodedInstruction &d)
{
    const std::string ours = MipsDecoder::get_mnemonic(d);
    // Built from the raw word rather than from `d`, so the text form is tested on its own path
    // beside the decoded record.
    const std::string text = disasm(row.word, row.address);
    // Differences pile up here, so one failure can report several wrong fields; a stream left
    // empty means agreement.
    std::ostringstream diff;
    const auto &ops = row.operands;
    // Compares operand i, as a general register, with a decoded field. An index past the end of
    // the list is reported as a difference instead of being read.
    auto reg_is = [&](size_t i, int expected, const char *field) {
        if (i >= ops.size() || objdump_gpr(ops[i]) != expected)
            diff << field << " " << expected << " vs objdump operand " << i << "; ";
    };
    // Records a wrong operand count and also returns the verdict, so callers can use it as the
    // guard before they index `ops`.
    auto count_is = [&](size_t n) {
        if (ops.size() != n)
            diff << "objdump has " << ops.size() << " operands, expected " << n << "; ";
        return ops.size() == n;
    };

    // Data words have no operands to compare field by field; the full text with its eight
    // upper-case hex digits is the whole check.
    if (row.mnemonic == ".word") {
        char expected[32];
        snprintf(expected, sizeof expected, ".word 0x%08X", row.word);
        if (text != expected)
            diff << "objdump .word, ours '" << text << "'; ";
        return diff.str();
    }
    if (auto only = kObjdumpOnly.find(row.mnemonic); only != kObjdumpOnly.end()) {
        if (ours != only->second)
            diff << "mnemonic " << ours << ", expected " << only->second << "; ";
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test.
        if (text.rfind(".word 0x", 0) != 0)
            diff << "text '" << text << "' is not a .word; ";
        return diff.str();
    }
    // GTE commands need their own branch: objdump calls them all "c2", so the general mnemonic
    // comparison further down would reject them.
    if (row.mnemonic == "c2") {
        if (ours != "GTE" || d.format != Velmorath::kMipsFormatCop2)
            diff << "mnemonic " << ours << " format " << d.format << ", expected GTE; ";
        // The mask keeps bits 0 to 24: word 0x4A180001 gives 0x0180001. count_is comes first so
        // that ops[0] is read only when it exists.
        if (count_is(1) && number(ops[0]) != (row.word & 0x1FFFFFF))
            diff << "command field differs; ";
        if (text.rfind(gte_cmd_name(row.word), 0) != 0)
            diff << "text '" << text << "' lacks " << gte_cmd_name(row.word) << "; ";
        return diff.str();
    }

    // With aliases off objdump prints the zero word as a plain sll, while ours is NOP. There is no
    // return here: opcode and funct are both 0, so the word goes on to the SLL case and its zero
    // operands are checked too.
    if (row.word == 0) {
        if (ours != "NOP" || row.mnemonic != "sll")
            diff << "zero word: ours " << ours << ", objdump " << row.mnemonic << "; ";
    } else if (ours != upper(row.mnemonic)) {
        // With different mnemonics the operand layouts needn't correspond, so comparing fields
        // would add only noise.
        diff << "mnemonic " << ours << " vs " << row.mnemonic << "; ";
        return diff.str();
    }

    const uint8_t op = d.opcode;
    // Opcode 0 is the SPECIAL group, where funct selects the instruction and so the printed
    // operand order.
    if (op == 0) {
        switch (d.funct) {
            case 0:
            case 2:
            case 3:  // SLL SRL SRA
                if (count_is(3)) {
                    reg_is(0, d.rd, "rd");
                    reg_is(1, d.rt, "rt");
                    if (number(ops[2]) != d.shamt)
                        diff << "shamt; ";
                }
                break;
            case 4:
            case 6:
            case 7:  // SLLV SRLV SRAV
                // The shifted value comes before the shift amount, so rt is printed ahead of rs,
                // the reverse of the three-register ALU order in the default case. Word 0x02518007
                // reads srav s0,s1,s2 with rt = 17 and rs = 18.
                if (count_is(3)) {
                    reg_is(0, d.rd, "rd");
                    reg_is(1, d.rt, "rt");
                    reg_is(2, d.rs, "rs");
                }
                break;
            case 8:  // JR
                if (count_is(1))
                    reg_is(0, d.rs, "rs");
                break;
            case 9:  // JALR: objdump leaves out rd when it is $ra
                // One operand is accepted only if rd is 31; any other link register must be
                // printed, or the listing and the record disagree.
                if (ops.size() == 1) {
                    if (d.rd != 31)
                        diff << "one-operand jalr with rd " << int(d.rd) << "; ";
                    reg_is(0, d.rs, "rs");
                } else if (count_is(2)) {
                    reg_is(0, d.rd, "rd");
                    reg_is(1, d.rs, "rs");
                }
                break;
            case 12:
            case 13:  // SYSCALL BREAK: the code field is not decoded
                break;
            case 16:
            case 18:  // MFHI MFLO
                if (count_is(1))
                    reg_is(0, d.rd, "rd");
                break;
            case 17:
            case 19:  // MTHI MTLO
                if (count_is(1))
                    reg_is(0, d.rs, "rs");
                break;
            case 24:
            case 25:
            case 26:
            case 27: {  // MULT MULTU DIV DIVU
                // Skips the "zero" destination only when three operands are present. A two-operand
                // form whose rs happens to be $zero starts with the same text and must not lose
                // that operand.
                size_t first = ops.size() == 3 && ops[0] == "zero" ? 1 : 0;
                if (ops.size() != first + 2) {
                    diff << "operand count; ";
                    // Leaves the switch only; the return after it still hands back the recorded
                    // difference.
                    break;
                }
                reg_is(first, d.rs, "rs");
                reg_is(first + 1, d.rt, "rt");
                break;
            }
            default:  // three-register ALU
                if (count_is(3)) {
                    reg_is(0, d.rd, "rd");
                    reg_is(1, d.rs, "rs");
                    reg_is(2, d.rt, "rt");
                }
                break;
        }
        return diff.str();
    }
    // Just rs and the target are printed here. In REGIMM words the rt field selects the operation,
    // which the mnemonic comparison has already covered.
    if (op == 1 || op == 6 || op == 7) {  // REGIMM, BLEZ, BGTZ
        if (count_is(2)) {
            reg_is(0, d.rs, "rs");
            // std::hex stays set on the stream, which does no harm because nothing more is written
            // before the return. The same holds for the other target checks.
            if (hex_target(ops[1]) != d.branch_target)
                diff << "branch target " << std::hex << d.branch_target << "; ";
        }
        return diff.str();
    }
    if (op == 4 || op == 5) {  // BEQ BNE
        if (count_is(3)) {
            reg_is(0, d.rs, "rs");
            reg_is(1, d.rt, "rt");
            if (hex_target(ops[2]) != d.branch_target)
                diff << "branch target " << std::hex << d.branch_target << "; ";
        }
        return diff.str();
    }
    if (op == 2 || op == 3) {  // J JAL
        if (count_is(1) && hex_target(ops[0]) != d.jump_target)
            diff << "jump target " << std::hex << d.jump_target << "; ";
        return diff.str();
    }
    if (op == 15) {  // LUI
        if (count_is(2)) {
            reg_is(0, d.rt, "rt");
            // The immediate is printed as an unsigned 16-bit value, so 0x8001 must be compared
            // with uimm; simm would be -32767.
            if (number(ops[1]) != d.uimm)
                diff << "uimm; ";
        }
        return diff.str();
    }
    if (op >= 8 && op <= 14) {  // ADDI..XORI: objdump prints ANDI/ORI/XORI in hex, others signed
        if (count_is(3)) {
            reg_is(0, d.rt, "rt");
            reg_is(1, d.rs, "rs");
            // Opcodes 12 to 14 (ANDI, ORI, XORI) zero-extend; 8 to 11 sign-extend. SLTIU, opcode
            // 11, belongs to the signed side despite its unsigned compare: an immediate of 0xFFFF
            // is printed as -1.
            const int64_t expected = op >= 12 ? d.uimm : d.simm;
            if (number(ops[2]) != expected)
                diff << "immediate " << expected << "; ";
        }
        return diff.str();
    }
    if (op == 16 || op == 18) {  // COP0 / COP2 moves; RFE has no operands
        if (ours == "RFE") {
            // Called for its side effect alone: it records a difference if objdump printed any
            // operand.
            count_is(0);
            return diff.str();
        }
        if (count_is(2)) {
            // The general register is printed first in both directions, so moves to and from a
            // coprocessor share this check.
            reg_is(0, d.rt, "rt");
            // COP0 registers may be named or numbered, whereas COP2 ones appear as "$n", so the
            // opcode picks the parser.
            const int rd = op == 16 ? objdump_cop0(ops[1]) : objdump_numbered(ops[1]);
            if (rd != d.rd)
                diff << "coprocessor register " << int(d.rd) << "; ";
        }
        return diff.str();
    }
    // Loads and stores: "rt,offset(base)"; LWC2/SWC2 name the GTE register as "$n".
    if (count_is(2)) {
        // For opcodes 50 (LWC2) and 58 (SWC2) rt is a GTE data register; elsewhere it is a general
        // one. The base is a general register in both cases.
        const int rt = (op == 50 || op == 58) ? objdump_numbered(ops[0]) : objdump_gpr(ops[0]);
        if (rt != d.rt)
            diff << "rt " << int(d.rt) << "; ";
        // Splits "16(sp)" at the parenthesis: paren is 2, the offset text is "16", and the base
        // starts at 3 with length 6 - 2 - 2 = 2, giving "sp". Without a parenthesis the first
        // condition reports the offset and no substring is taken.
        const auto paren = ops[1].find('(');
        if (paren == std::string::npos || number(ops[1].substr(0, paren)) != d.simm)
            diff << "offset " << d.simm << "; ";
        else if (objdump_gpr(ops[1].substr(paren + 1, ops[1].size() - paren - 2)) != d.rs)
            diff << "base " << int(d.rs) << "; ";
    }
    return diff.str();
}

// The parameter is the fixture's file stem, from which the test builds the names of the listing
// and of the raw text bytes.
class ObjdumpAgreement : public ::testing::TestWithParam<const char *> { };

TEST_P(ObjdumpAgreement, EveryWordMatches)
{
    const std::string stem = std::string(VM_TEST_BINARY_DIR) + "/mips_decoder_fixture/" + GetParam();
    const std::vector<ListingRow> rows = read_listing(stem + ".dis");
    const std::vector<uint8_t> text = read_bytes(stem + ".text.bin");
    // Without a minimum, a listing that failed to open or to match the pattern would leave the
    // loop with nothing to compare.
    ASSERT_GT(rows.size(), 100u);
    // Row i is paired with word i below, so the listing may not leave out any word. The -z option
    // serves this, as objdump otherwise collapses runs of zeros.
    ASSERT_EQ(text.size(), rows.size() * 4) << "listing and .text disagree on the word count";

    for (size_t i = 0; i < rows.size(); ++i) {
        const ListingRow &row = rows[i];
        // The object isn't linked, so its text starts at 0 and the address is just the byte
        // offset. These pairing checks are ASSERTs because one slip would make all later rows
        // fail, while a decoding difference further down lets the loop continue.
        ASSERT_EQ(row.address, i * 4) << row.line;
        uint32_t word = 0;
        std::memcpy(&word, text.data() + i * 4, 4);  // the guest and this host are little-endian
        ASSERT_EQ(word, row.word) << row.line;
        // Branch and jump targets depend on the address, so it has to be the row's own for them to
        // match objdump's.
        const DecodedInstruction d = MipsDecoder::decode(row.word, row.address);
        EXPECT_EQ(d.raw, row.word);
        EXPECT_EQ(d.address, row.address);
        const std::string diff = compare_with_objdump(row, d);
        EXPECT_EQ(diff, "") << "row '" << row.line << "': ours '" << disasm(row.word, row.address) << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixture, ObjdumpAgreement, ::testing::Values("isa", "compiled"));

// The fixture must exercise every mnemonic the decoder knows, or agreement proves little.
TEST(ObjdumpAgreementCoverage, FixtureUsesEveryMnemonic)
{
    // Gathers names from both listings before any check, since a mnemonic needs to appear in just
    // one of them.
    std::set<std::string> seen;
    for (const char *stem : {"isa", "compiled"}) {
        const auto rows =
            read_listing(std::string(VM_TEST_BINARY_DIR) + "/mips_decoder_fixture/" + stem + ".dis");
        for (const ListingRow &row : rows) {
            const DecodedInstruction d = MipsDecoder::decode(row.word, row.address);
            seen.insert(MipsDecoder::get_mnemonic(d));
            // GTE commands all share the mnemonic "GTE", so the specific command name is added as
            // a second entry; otherwise RTPS and the rest could not be found.
            if (d.format == Velmorath::kMipsFormatCop2 && std::string(d.mnemonic) == "GTE")
                seen.insert(gte_cmd_name(row.word));
        }
    }
    const char *kAll[] = {"SLL", "SRL", "SRA", "SLLV", "SRLV", "SRAV", "JR", "JALR", "SYSCALL", "BREAK",
        "MFHI", "MTHI", "MFLO", "MTLO", "MULT", "MULTU", "DIV", "DIVU", "ADD", "ADDU", "SUB", "SUBU", "AND",
        "OR", "XOR", "NOR", "SLT", "SLTU", "BLTZ", "BGEZ", "BLTZAL", "BGEZAL", "J", "JAL", "BEQ", "BNE",
        "BLEZ", "BGTZ", "ADDI", "ADDIU", "SLTI", "SLTIU", "ANDI", "ORI", "XORI", "LUI", "MFC0", "MTC0", "RFE",
        "COP0CO", "COP0", "MFC2", "CFC2", "MTC2", "CTC2", "GTE", "COP2", "LB", "LH", "LWL", "LW", "LBU",
        "LHU", "LWR", "SB", "SH", "SWL", "SW", "SWR", "LWC2", "SWC2", "NOP", "???", "SPECIAL?", "REGIMM?",
        "RTPS", "NCLIP", "OP", "DPCS", "INTPL", "MVMVA", "NCDS", "CDP", "NCDT", "NCCS", "CC", "NCS", "NCT",
        "SQR", "DCPL", "DPCT", "AVSZ3", "AVSZ4", "RTPT", "GPF", "GPL", "NCCT"};
    for (const char *name : kAll)
        EXPECT_TRUE(seen.count(name)) << name << " never appears in the fixture";
}

// ---------------------------------------------------------------------------------------------
// decode_executable

// isa.S linked at 0x80010000 and parsed back: every text word decodes at its address, and the
// decoded records agree with objdump's listing of the linked ELF.
TEST(DecodeExecutable, LinkedExeAgreesWithObjdump)
{
    std::string err;
    const auto exe = Velmorath::PS1ExeParser::parse_file(VM_DECODER_FIX_EXE, err);
    // Must come before the first dereference: a failed parse leaves the optional empty and puts
    // the reason in `err`.
    ASSERT_TRUE(exe.has_value()) << err;
    const uint32_t load = exe->header.load_address();
    ASSERT_EQ(load, 0x80010000u);
    const std::vector<DecodedInstruction> decoded = MipsDecoder::decode_executable(*exe);
    ASSERT_EQ(decoded.size(), exe->header.text_size() / 4);
    // Ties record i to the word at byte offset i * 4 of the code and to the matching load address.
    // The listing comparison below indexes `decoded` on the strength of this.
    for (size_t i = 0; i < decoded.size(); ++i) {
        uint32_t word = 0;
        std::memcpy(&word, exe->code.data() + i * 4, 4);
        ASSERT_EQ(decoded[i].address, load + i * 4) << "word " << i;
        ASSERT_EQ(decoded[i].raw, word) << "word " << i;
    }

    const auto rows = read_listing(std::string(VM_TEST_BINARY_DIR) + "/mips_decoder_fixture/exe.dis");
    ASSERT_GT(rows.size(), 100u);
    for (const ListingRow &row : rows) {
        // Listing addresses are absolute, so the load address is subtracted first: 0x80010008
        // gives index 2. An address below the load address wraps to a huge unsigned value, which
        // the bound check on the next line catches.
        const size_t index = (row.address - load) / 4;
        ASSERT_LT(index, decoded.size()) << row.line;
        EXPECT_EQ(compare_with_objdump(row, decoded[index]), "") << "row '" << row.line << "'";
    }
}

// The expected counts follow one rule: a word is decoded when its offset is below the text size
// and all four of its bytes are held. With text size 10, offset 8 qualifies if 12 code bytes exist
// but not if there are 10. In the last row the header's claim would come to 0x3FFFFFFF records,
// though just two words are present.
TEST(DecodeExecutable, BoundsByTextSizeAndCode)
{
    struct Row {
        const char *name;
        uint32_t text_size;
        size_t code_bytes;
        size_t expected_words;
    };
    const Row rows[] = {
        {"empty", 0, 0, 0},
        {"one word", 4, 4, 1},
        {"text size below a word", 3, 4, 1},  // offset 0 is inside the text, its 4 bytes are held
        {"unaligned text size, code holds the last word", 10, 12, 3},
        {"unaligned text size, last word cut", 10, 10, 2},
        {"code shorter than text size", 16, 8, 2},
        {"header claims 4 GiB", 0xFFFFFFFC, 8, 2},
    };
    for (const Row &row : rows) {
        Velmorath::PS1Executable exe;
        // Sets the load address in the header, from which the expected instruction addresses below
        // are counted.
        exe.header.set_word(0x18, 0x80010000);
        exe.header.set_text_size(row.text_size);
        // Repeats the bytes 08 00 E0 03, so each complete word is the same JR $ra and a read from
        // a wrong offset would show in `raw`.
        for (size_t i = 0; i < row.code_bytes; ++i)
            exe.code.push_back(static_cast<uint8_t>(i % 4 == 0 ? 0x08
                    : i % 4 == 2                               ? 0xE0
                    : i % 4 == 3                               ? 0x03
                                                               : 0));
        const auto decoded = MipsDecoder::decode_executable(exe);
        ASSERT_EQ(decoded.size(), row.expected_words) << "row " << row.name;
        // The reservation follows the bytes held, never the header's claim alone.
        EXPECT_LE(decoded.capacity(), row.code_bytes / 4 + 1) << "row " << row.name;
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i].address, 0x80010000u + i * 4) << "row " << row.name;
            EXPECT_EQ(decoded[i].raw, 0x03E00008u) << "row " << row.name;  // JR $ra, little-endian
            EXPECT_STREQ(decoded[i].mnemonic, "JR") << "row " << row.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Edge cases

TEST(MipsDecoderEdge, ZeroWordIsNop)
{
    const DecodedInstruction d = MipsDecoder::decode(0, 0x80010000);
    EXPECT_STREQ(d.mnemonic, "NOP");
    EXPECT_EQ(d.opcode, 0);
    EXPECT_EQ(d.funct, 0);
    EXPECT_EQ(d.format, Velmorath::kMipsFormatRegister);  // decoded as SLL
    EXPECT_TRUE(d.is_zero_word);
    // is_arith is included on purpose: a zero word has the SLL format, yet unlike a non-zero SLL
    // it isn't classed as arithmetic.
    EXPECT_FALSE(d.is_branch || d.is_jump || d.is_load || d.is_store || d.is_arith || d.is_syscall ||
        d.is_break || d.is_return || d.has_delay_slot);
    // Only the all-zero word counts. A shift of $zero into $zero by 1 has no effect either, but it
    // is not reported as a NOP.
    EXPECT_TRUE(MipsDecoder::is_nop(0));
    EXPECT_FALSE(MipsDecoder::is_nop(0x00000040));  // SLL $zero, $zero, 1
    EXPECT_EQ(disasm(0), "NOP");
}

TEST(MipsDecoderEdge, JrRaIsReturn)
{
    const DecodedInstruction d = MipsDecoder::decode(0x03E00008, 0x80010000);
    EXPECT_STREQ(d.mnemonic, "JR");
    EXPECT_TRUE(d.is_jump);
    EXPECT_TRUE(d.has_delay_slot);
    EXPECT_TRUE(d.is_return);
    // The return flag depends on the register: the same JR through $t9 is a jump but not a return.
    EXPECT_FALSE(MipsDecoder::decode(0x03200008, 0).is_return);  // JR $t9
    char buf[64];
    // Twelve characters: the mnemonic padded to a nine-column field, then the three of "$ra". The
    // terminator isn't counted.
    EXPECT_EQ(psx_disasm_one(0x03E00008, 0x80010000, buf, sizeof buf), 12u);
    EXPECT_STREQ(buf, "JR       $ra");
}

TEST(MipsDecoderEdge, BranchAndJumpTargets)
{
    // Offset 0xFFFF is -1 word, counted from the delay slot: 0x80010004 - 4 = 0x80010000, a branch
    // to itself.
    const DecodedInstruction beq = MipsDecoder::decode(0x1000FFFF, 0x80010000);
    EXPECT_STREQ(beq.mnemonic, "BEQ");
    EXPECT_EQ(beq.branch_target, 0x80010000u);
    // The target that doesn't apply to the instruction stays 0.
    EXPECT_EQ(beq.jump_target, 0u);
    EXPECT_EQ(disasm(0x1000FFFF, 0x80010000), "BEQ      $zero, $zero, 0x80010000");

    // Index 0x100 shifted left by 2 is 0x400, joined to the top four bits of the delay slot's
    // address: 0x80000400.
    const DecodedInstruction jal = MipsDecoder::decode(0x0C000100, 0x80010000);
    EXPECT_STREQ(jal.mnemonic, "JAL");
    EXPECT_EQ(jal.format, Velmorath::kMipsFormatJump);
    EXPECT_EQ(jal.jump_target, 0x80000400u);
    EXPECT_EQ(jal.branch_target, 0u);
    EXPECT_EQ(disasm(0x0C000100, 0x80010000), "JAL      0x80000400");
}

TEST(MipsDecoderEdge, DisassemblyTable)
{
    struct Row {
        const char *name;
        uint32_t word;
        uint32_t address;
        const char *text;
    };
    // Expected strings are exact, padding included. Some rows sit at the limits: LHU with 0x8000
    // must print -32768, and BLTZAL at 0x18 with offset -7 gives 0x1C - 0x1C = 0. Words that
    // decode to a bare group name, such as COP0 with rs 1, still print as ".word".
    const Row rows[] = {
        {"nop", 0x00000000, 0, "NOP"},
        {"jr ra", 0x03E00008, 0, "JR       $ra"},
        {"beq back", 0x1000FFFF, 0x80010000, "BEQ      $zero, $zero, 0x80010000"},
        {"jal", 0x0C000100, 0x80010000, "JAL      0x80000400"},
        {"lw", 0x8FBF0010, 0, "LW       $ra, 16($sp)"},
        {"lwc2", 0xC8A10004, 0, "LWC2     $VZ0, 4($a1)"},
        {"rtps", 0x4A180001, 0, "RTPS     0x0180001"},
        {"opcode 63", 0xFC000000, 0, ".word 0xFC000000"},
        {"special funct 1", 0x00000001, 0, ".word 0x00000001"},
        {"regimm rt 5", 0x04050000, 0, ".word 0x04050000"},
        {"cop0 rs 1", 0x40200000, 0, ".word 0x40200000"},
        {"cop0 co", 0x42000001, 0, ".word 0x42000001"},
        {"cop2 rs 1", 0x48200000, 0, ".word 0x48200000"},
        {"jalr", 0x0320F809, 0, "JALR     $ra, $t9"},
        {"sll", 0x00052100, 0, "SLL      $a0, $a1, 4"},
        {"sra", 0x001FF7C3, 0, "SRA      $fp, $ra, 31"},
        {"mfhi", 0x00001010, 0, "MFHI     $v0"},
        {"mtlo", 0x03E00013, 0, "MTLO     $ra"},
        {"syscall", 0x0000000C, 0, "SYSCALL"},
        {"break 7", 0x0007000D, 0, "BREAK"},
        {"multu", 0x01190019, 0, "MULTU    $t0, $t9"},
        {"div", 0x0211001A, 0, "DIV      $s0, $s1"},
        {"srav", 0x02518007, 0, "SRAV     $s0, $s1, $s2"},
        {"j", 0x08004000, 0x80010000, "J        0x80010000"},
        {"mfc2", 0x48040800, 0, "MFC2     $a0, $VZ0"},
        {"mtc2", 0x4884F800, 0, "MTC2     $a0, $LZCR"},
        {"cfc2", 0x4844F800, 0, "CFC2     $a0, $FLAG"},
        {"ctc2", 0x48C43000, 0, "CTC2     $a0, $TRY"},
        {"unnamed gte", 0x4A000000, 0, "GTE      0x0000000"},
        {"mvmva fields", 0x4BFFFC12, 0, "MVMVA    0x1FFFC12"},
        {"mfc0", 0x40046000, 0, "MFC0     $a0, $12"},
        {"mtc0", 0x40846800, 0, "MTC0     $a0, $13"},
        {"rfe", 0x42000010, 0, "RFE"},
        {"bltzal", 0x0490FFF9, 0x18, "BLTZAL   $a0, 0x00000000"},
        {"bgez", 0x04610002, 0x100, "BGEZ     $v1, 0x0000010C"},
        {"blez", 0x1A000000, 0x100, "BLEZ     $s0, 0x00000104"},
        {"bgtz", 0x1E200001, 0x100, "BGTZ     $s1, 0x00000108"},
        {"bne", 0x1500FFFE, 0x100, "BNE      $t0, $zero, 0x000000FC"},
        {"lui", 0x3C018001, 0, "LUI      $at, 0x8001"},
        {"andi", 0x30A4FFFF, 0, "ANDI     $a0, $a1, 0xFFFF"},
        {"xori", 0x3B5A1234, 0, "XORI     $k0, $k0, 0x1234"},
        {"addiu", 0x27BDFFE8, 0, "ADDIU    $sp, $sp, -24"},
        {"sltiu", 0x2CA4FFFF, 0, "SLTIU    $a0, $a1, -1"},
        {"sb", 0xA0400001, 0, "SB       $zero, 1($v0)"},
        {"lhu", 0x956A8000, 0, "LHU      $t2, -32768($t3)"},
        {"swc2", 0xEBA3FFF8, 0, "SWC2     $VZ1, -8($sp)"},
        {"addu", 0x00851021, 0, "ADDU     $v0, $a0, $a1"},
        {"nor", 0x02749027, 0, "NOR      $s2, $s3, $s4"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(disasm(row.word, row.address), row.text) << "row " << row.name;
}

TEST(MipsDecoderEdge, InvalidWords)
{
    struct Row {
        const char *name;
        uint32_t word;
        const char *mnemonic;
        uint32_t format;
    };
    // Formats are written as numbers rather than constants, so renumbering the enumeration fails
    // here. Unknown COP0 and COP2 forms keep their group's format (5 and 6); the other rows get
    // the invalid format, 7.
    const Row rows[] = {
        {"opcode 63", 0xFC000000, "???", 7},
        {"opcode 17 (COP1)", 0x44000000, "???", 7},
        {"opcode 20 (BEQL)", 0x50000000, "???", 7},
        {"special funct 1", 0x00000001, "SPECIAL?", 7},
        {"special funct 63", 0x0000003F, "SPECIAL?", 7},
        {"regimm rt 5", 0x04050000, "REGIMM?", 7},
        {"cop0 rs 1", 0x40200000, "COP0", 5},
        {"cop0 co", 0x42000001, "COP0CO", 5},
        {"cop2 rs 1", 0x48200000, "COP2", 6},
    };
    for (const Row &row : rows) {
        const DecodedInstruction d = MipsDecoder::decode(row.word, 0x80010000);
        EXPECT_STREQ(d.mnemonic, row.mnemonic) << "row " << row.name;
        EXPECT_EQ(d.format, row.format) << "row " << row.name;
        EXPECT_FALSE(d.is_branch || d.is_jump || d.is_load || d.is_store || d.is_arith || d.has_delay_slot)
            << "row " << row.name;
    }
    // An unknown REGIMM function still carries the branch target its offset implies.
    EXPECT_EQ(MipsDecoder::decode(0x0405FFFF, 0x80010000).branch_target, 0x80010000u);
}

TEST(MipsDecoderEdge, TruncatingBuffer)
{
    char buf[8];
    // Filling with 'x' first means a missing terminator can't be hidden by a zero that was already
    // in the buffer.
    std::memset(buf, 'x', sizeof buf);
    // Seven characters and the terminator fill the eight bytes. The return value counts the
    // characters stored, not the twelve the full text needs, so it differs from what snprintf
    // reports.
    EXPECT_EQ(psx_disasm_one(0x03E00008, 0, buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "JR     ");

    char one = 'x';
    // A size of 1 leaves room for the terminator alone: nothing is stored before it and the count
    // is 0.
    EXPECT_EQ(psx_disasm_one(0x03E00008, 0, &one, 1), 0u);
    EXPECT_EQ(one, '\0');

    char untouched = 'x';
    // With size 0 not even the terminator may be written, which the unchanged 'x' proves. A null
    // buffer also gives 0, even when a non-zero size is claimed.
    EXPECT_EQ(psx_disasm_one(0x03E00008, 0, &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(psx_disasm_one(0x03E00008, 0, nullptr, 64), 0u);
}

TEST(MipsDecoderEdge, RegisterNames)
{
    // Numbers 32 to 255 fit the argument type but name no register; they must give the
    // placeholder, not an access past the 32-entry table.
    EXPECT_STREQ(MipsDecoder::register_name(0), "$zero");
    EXPECT_STREQ(MipsDecoder::register_name(30), "$fp");
    EXPECT_STREQ(MipsDecoder::register_name(31), "$ra");
    EXPECT_STREQ(MipsDecoder::register_name(32), "$??");
    EXPECT_STREQ(MipsDecoder::register_name(40), "$??");
    EXPECT_STREQ(MipsDecoder::register_name(255), "$??");
}

// ---------------------------------------------------------------------------------------------
// Fields, flags and the group decoders

TEST(MipsDecoderFields, BitFieldsAndSignExtension)
{
    // SPECIAL with every field distinct: rs 19, rt 10, rd 21, shamt 17, funct 33.
    const uint32_t w = (19u << 21) | (10u << 16) | (21u << 11) | (17u << 6) | 33u;
    const DecodedInstruction d = MipsDecoder::decode(w, 0x1234);
    EXPECT_EQ(d.raw, w);
    EXPECT_EQ(d.address, 0x1234u);
    EXPECT_EQ(d.opcode, 0);
    EXPECT_EQ(d.rs, 19);
    EXPECT_EQ(d.rt, 10);
    EXPECT_EQ(d.rd, 21);
    EXPECT_EQ(d.shamt, 17);
    EXPECT_EQ(d.funct, 33);
    // The fields are overlapping views of one word and are filled whatever its format: this
    // SPECIAL word has uimm 0xAC61, made of its rd, shamt and funct bits, and target 0x26AAC61.
    EXPECT_EQ(d.uimm, w & 0xFFFF);
    EXPECT_EQ(d.target, w & 0x03FFFFFF);

    const DecodedInstruction neg = MipsDecoder::decode(0x2484FFF0, 0);  // ADDIU $a0, $a0, -16
    // The same 16 bits, 0xFFF0, read as -16 when signed and 65520 when unsigned.
    EXPECT_EQ(neg.imm, -16);
    EXPECT_EQ(neg.simm, -16);
    EXPECT_EQ(neg.uimm, 0xFFF0);
}

TEST(MipsDecoderFields, ClassificationFlags)
{
    // Each flag gets its own bit, so one comparison catches both a missing flag and an extra one.
    // In a failure message 386 means jump, delay slot and return (2 + 256 + 128).
    constexpr unsigned kBranch = 1, kJump = 2, kLoad = 4, kStore = 8, kArith = 16, kSyscall = 32, kBreak = 64,
                       kReturn = 128, kDelay = 256;
    struct Row {
        const char *name;
        uint32_t word;
        unsigned flags;
    };
    // Choices that aren't obvious: MFHI and LUI count as arithmetic, BGEZAL is a branch although
    // it links, SYSCALL and BREAK have no delay slot, and the coprocessor moves, RFE and GTE
    // commands set none of these flags.
    const Row rows[] = {
        {"jr ra", 0x03E00008, kJump | kDelay | kReturn},
        {"jr t9", 0x03200008, kJump | kDelay},
        {"jalr", 0x0320F809, kJump | kDelay},
        {"syscall", 0x0000000C, kSyscall},
        {"break", 0x0000000D, kBreak},
        {"addu", 0x00851021, kArith},
        {"sll nonzero", 0x00052100, kArith},
        {"mfhi", 0x00001010, kArith},
        {"j", 0x08004000, kJump | kDelay},
        {"jal", 0x0C000100, kJump | kDelay},
        {"bltz", 0x0440FFFF, kBranch | kDelay},
        {"bgezal", 0x0411FFFF, kBranch | kDelay},
        {"beq", 0x1000FFFF, kBranch | kDelay},
        {"bgtz", 0x1E200001, kBranch | kDelay},
        {"addi", 0x20848000, kArith},
        {"lui", 0x3C018001, kArith},
        {"lb", 0x80A40000, kLoad},
        {"lwr", 0x98A40000, kLoad},
        {"lwc2", 0xC8A10004, kLoad},
        {"sb", 0xA0400001, kStore},
        {"sw", 0xAFBE0000, kStore},
        {"swr", 0xB8D20004, kStore},
        {"swc2", 0xEBA3FFF8, kStore},
        {"mfc0", 0x40046000, 0},
        {"rfe", 0x42000010, 0},
        {"mtc2", 0x48840800, 0},
        {"rtps", 0x4A180001, 0},
    };
    for (const Row &row : rows) {
        const DecodedInstruction d = MipsDecoder::decode(row.word, 0x80010000);
        const unsigned got = (d.is_branch ? kBranch : 0) | (d.is_jump ? kJump : 0) | (d.is_load ? kLoad : 0) |
            (d.is_store ? kStore : 0) | (d.is_arith ? kArith : 0) | (d.is_syscall ? kSyscall : 0) |
            (d.is_break ? kBreak : 0) | (d.is_return ? kReturn : 0) | (d.has_delay_slot ? kDelay : 0);
        EXPECT_EQ(got, row.flags) << "row " << row.name;
        EXPECT_FALSE(d.is_zero_word) << "row " << row.name;
    }
}

TEST(MipsDecoderFields, SetClassificationFlagsClearsStaleFlags)
{
    // Starts from a JR $ra, which has jump, return and delay-slot flags set. Once the format is
    // made invalid, a second call must clear them, so the function can't merely add flags to those
    // already there.
    DecodedInstruction d = MipsDecoder::decode(0x03E00008, 0);
    d.format = Velmorath::kMipsFormatInvalid;
    MipsDecoder::set_classification_flags(d);
    EXPECT_FALSE(d.is_jump || d.is_return || d.has_delay_slot || d.is_zero_word);
}

// Calls the group decoders directly on hand-filled records. They work from fields already
// extracted, so decode() must fill those first, and they return the mnemonic while writing the
// format into the record.
TEST(MipsDecoderFields, GroupDecoders)
{
    DecodedInstruction d;
    d.funct = 8;
    EXPECT_STREQ(MipsDecoder::decode_special(d), "JR");
    EXPECT_EQ(d.format, Velmorath::kMipsFormatRegister);
    // Reuses the record on purpose: the register format left by JR must be replaced by the invalid
    // one.
    d.funct = 40;
    EXPECT_STREQ(MipsDecoder::decode_special(d), "SPECIAL?");
    EXPECT_EQ(d.format, Velmorath::kMipsFormatInvalid);

    // A fresh record keeps fields set for one group from influencing the next.
    d = DecodedInstruction {};
    d.rt = 17;
    EXPECT_STREQ(MipsDecoder::decode_regimm(d), "BGEZAL");
    EXPECT_EQ(d.format, Velmorath::kMipsFormatRegimm);
    d.rt = 2;
    EXPECT_STREQ(MipsDecoder::decode_regimm(d), "REGIMM?");
    EXPECT_EQ(d.format, Velmorath::kMipsFormatInvalid);

    d = DecodedInstruction {};
    // With rs at 16, funct decides, and only 0x10 of the two tried gives RFE. Below, rs drops
    // under 16 while funct keeps its old value, showing that the moves are chosen by rs alone.
    d.rs = 16;
    d.funct = 0x10;
    EXPECT_STREQ(MipsDecoder::decode_cop0(d), "RFE");
    d.funct = 0x01;
    EXPECT_STREQ(MipsDecoder::decode_cop0(d), "COP0CO");
    d.rs = 4;
    EXPECT_STREQ(MipsDecoder::decode_cop0(d), "MTC0");
    d.rs = 0;
    EXPECT_STREQ(MipsDecoder::decode_cop0(d), "MFC0");
    d.rs = 6;
    EXPECT_STREQ(MipsDecoder::decode_cop0(d), "COP0");
    EXPECT_EQ(d.format, Velmorath::kMipsFormatCop0);

    d = DecodedInstruction {};
    const struct {
        uint8_t rs;
        uint32_t raw;
        const char *name;
    } cop2[] = {{0, 0x48000000, "MFC2"}, {2, 0x48400000, "CFC2"}, {4, 0x48800000, "MTC2"},
        {6, 0x48C00000, "CTC2"}, {16, 0x4A000000, "GTE"}, {8, 0x49000000, "COP2"}};
    for (const auto &row : cop2) {
        // rs and raw are set together and agree, as after a real decode: rs 2 shifted left by 21
        // is the 0x400000 in 0x48400000.
        d.rs = row.rs;
        d.raw = row.raw;
        EXPECT_STREQ(MipsDecoder::decode_cop2(d), row.name) << row.name;
        // The COP2 decoder also stores the name in the record, besides returning it.
        EXPECT_STREQ(d.mnemonic, row.name);
        EXPECT_EQ(d.format, Velmorath::kMipsFormatCop2);
    }
}

TEST(MipsDecoderFields, TargetHelpersAndMnemonicFallback)
{
    // The target is address + 4 + offset * 4 in 32-bit arithmetic. The largest offset, 0x7FFF,
    // gives 0x80010004 + 0x1FFFC = 0x80030000.
    EXPECT_EQ(MipsDecoder::compute_branch_target(0x80010000, -1), 0x80010000u);
    EXPECT_EQ(MipsDecoder::compute_branch_target(0x80010000, 0x7FFF), 0x80030000u);
    EXPECT_EQ(MipsDecoder::compute_branch_target(0x00000000, -2), 0xFFFFFFFCu);  // wraps
    EXPECT_EQ(MipsDecoder::compute_jump_target(0x80010000, 0x100), 0x80000400u);
    EXPECT_EQ(MipsDecoder::compute_jump_target(0x8FFFFFFC, 0x3FFFFFF), 0x9FFFFFFCu);  // delay slot's region
    // Index bits above the 26-bit field are dropped before the shift, so they can't disturb the
    // region taken from the address.
    EXPECT_EQ(MipsDecoder::compute_jump_target(0x80010000, 0xFFFFFFFF), 0x8FFFFFFCu);
    // A record that was never decoded still yields a printable name.
    EXPECT_STREQ(MipsDecoder::get_mnemonic(DecodedInstruction {}), "???");
    EXPECT_STREQ(MipsDecoder::get_mnemonic(MipsDecoder::decode(0x00851021, 0)), "ADDU");
}

// ---------------------------------------------------------------------------------------------
// GTE names and register tables

TEST(GteNames, EveryCommandNumber)
{
    // Holds the 22 command numbers that have a name; the remaining 42 of the 64 must fall back to
    // "GTE".
    const std::map<uint32_t, const char *> named = {{1, "RTPS"}, {6, "NCLIP"}, {12, "OP"}, {16, "DPCS"},
        {17, "INTPL"}, {18, "MVMVA"}, {19, "NCDS"}, {20, "CDP"}, {22, "NCDT"}, {27, "NCCS"}, {28, "CC"},
        {30, "NCS"}, {32, "NCT"}, {40, "SQR"}, {41, "DCPL"}, {42, "DPCT"}, {45, "AVSZ3"}, {46, "AVSZ4"},
        {48, "RTPT"}, {61, "GPF"}, {62, "GPL"}, {63, "NCCT"}};
    for (uint32_t n = 0; n < 64; ++n) {
        auto it = named.find(n);
        const char *expected = it != named.end() ? it->second : "GTE";
        // Only the low 6 bits choose the name; the sf/lm/mvmva fields above them do not.
        EXPECT_STREQ(gte_cmd_name(0x4A000000 | n), expected) << "command " << n;
        // Sets each bit above the command number that a GTE command word can carry, against none
        // in the check before.
        EXPECT_STREQ(gte_cmd_name(0x4BFFFFC0 | n), expected) << "command " << n << " with fields";
        const std::string text = disasm(0x4A000000 | n);
        EXPECT_EQ(text.substr(0, 8).find(expected), 0u) << "command " << n << ": " << text;
    }
}

TEST(GteNames, RegisterTables)
{
    // These spot checks pin the spelling of the names. The loop below reads its expected text from
    // the same tables, so it would not notice a wrong entry.
    EXPECT_STREQ(Velmorath::kCop2Data[0], "VXY0");
    EXPECT_STREQ(Velmorath::kCop2Data[15], "SXYP");
    EXPECT_STREQ(Velmorath::kCop2Data[31], "LZCR");
    EXPECT_STREQ(Velmorath::kCop2Ctrl[0], "RT11RT12");
    EXPECT_STREQ(Velmorath::kCop2Ctrl[26], "H");
    EXPECT_STREQ(Velmorath::kCop2Ctrl[31], "FLAG");
    EXPECT_STREQ(Velmorath::kRegisterNames[28], "$gp");
    // Runs through all 32 numbers in both tables, since data and control registers share them: 31
    // is LZCR for MFC2 but FLAG for CFC2. The number goes in the rd field at bit 11. The COP2
    // tables hold bare names, unlike kRegisterNames, so the "$" is added here.
    for (uint8_t r = 0; r < 32; ++r) {
        EXPECT_EQ(disasm(0x48040000u | (uint32_t(r) << 11)),
            std::string("MFC2     $a0, $") + Velmorath::kCop2Data[r]);
        EXPECT_EQ(disasm(0x48440000u | (uint32_t(r) << 11)),
            std::string("CFC2     $a0, $") + Velmorath::kCop2Ctrl[r]);
    }
}

}  // namespace
