// Tests of the exit trace: its exact layout (tail of the function trace, 40 stack words around sp),
// the edge cases of an empty and a short trace, and that python3's json module reads the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/exit_trace.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/memory.h"
#include "tests/test_temp.h"

namespace {

// Builds a CPU state and a function trace by hand, then checks the JSON text from exit_trace_json
// and the file from write_exit_trace. Guest memory and the function trace are global, so SetUp
// resets both before each test. record() overwrites ra, sp, a0 and a1 in the same CPU state that
// supplies the final values, so a test sets its final registers after calling it.
struct ExitTrace : testing::Test {
    CPUState cpu{};
    void SetUp() override
    {
        memory_reset();
        fntrace_reset();
        memory_reset_cpu_record(&cpu);
    }
    // n function-trace records whose target, ra and a0 carry their number.
    void record(uint32_t n)
    {
        fntrace_arm(-1);
        for (uint32_t i = 0; i < n; ++i) {
            cpu.gpr[31] = 0x80020000u + i;
            cpu.gpr[4] = i;
            // Twice a0, so that swapped arguments would show up in the output from the second
            // record on.
            cpu.gpr[5] = 2 * i;
            cpu.gpr[29] = 0x801FFF00u;
            fntrace_record(&cpu, 0x80010000u + 4 * i);
        }
    }
};

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(ExitTrace, EmptyTraceHasAnEmptyTailAndFortyStackWords)
{
    cpu.pc = 0;
    // 0x8012 is aligned down to 0x8010, and the window runs from 0x40 below it, 0x7FD0, to 0x5C
    // above it, 0x806C: 40 words. final_sp still shows the unaligned value.
    cpu.gpr[29] = 0x8012; // low bits are cleared before the offsets are added
    const std::string j = exit_trace_json(&cpu);
    EXPECT_EQ(j.rfind("{\n  \"final_pc\": \"0x00000000\",\n  \"final_ra\": \"0x00000000\",\n  \"final_sp\": "
                      "\"0x00008012\",\n  \"fntrace_seq\": 0,\n  \"tail\": [\n  ],\n  \"stack\": [\n",
                      0),
              0u)
        << j;
    EXPECT_EQ(count(j, "{\"addr\":"), 40u);
    EXPECT_NE(j.find("    {\"addr\":\"0x00007FD0\",\"val\":\"0x00000000\"},\n"), std::string::npos);
    // The last entry carries no comma, which JSON would reject.
    EXPECT_NE(j.find("    {\"addr\":\"0x0000806C\",\"val\":\"0x00000000\"}\n  ]\n}\n"), std::string::npos);
}

TEST_F(ExitTrace, ShortTraceListsEveryRecordOldestFirst)
{
    record(3);
    cpu.pc = 0;
    cpu.gpr[29] = 0x801FFF00u;
    // A marker at sp itself shows that the stack words are read from guest memory and paired with
    // the right address.
    psx_write_word(0x801FFF00u, 0xCAFEF00Du);
    const std::string j = exit_trace_json(&cpu);
    EXPECT_NE(j.find("  \"fntrace_seq\": 3,\n"), std::string::npos);
    EXPECT_NE(j.find("    {\"seq\":0,\"frame\":0,\"target\":\"0x80010000\",\"ra\":\"0x80020000\",\"sp\":\"0x801FFF00\","
                     "\"a0\":\"0x00000000\",\"a1\":\"0x00000000\"},\n"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("    {\"seq\":2,\"frame\":0,\"target\":\"0x80010008\",\"ra\":\"0x80020002\",\"sp\":\"0x801FFF00\","
                     "\"a0\":\"0x00000002\",\"a1\":\"0x00000004\"}\n  ],\n"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("{\"addr\":\"0x801FFF00\",\"val\":\"0xCAFEF00D\"}"), std::string::npos);
}

TEST_F(ExitTrace, LongTraceKeepsTheNewest128AndPythonReadsIt)
{
    record(300);
    // Recording left ra at 0x8002012B, from record 299, so the final value has to be set
    // afterwards.
    cpu.pc = 0x80012340u;
    cpu.gpr[31] = 0x80099990u;
    cpu.gpr[29] = 0x801FFF00u;
    const vmtest::OwnedDir dir("exit_trace_long_");
    const std::string path = (dir / "psx_cps_exit_trace.json").string();
    std::string err;
    ASSERT_TRUE(write_exit_trace(path.c_str(), &cpu, err)) << err;

    // The 300 records are numbered 0 to 299, and keeping the newest 128 makes 300 - 128 = 172 the
    // first in the tail. The stack window is again sp - 0x40 to sp + 0x5C.
    const std::string check =
        "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "assert d['final_pc']=='0x80012340' and d['final_ra']=='0x80099990' and d['fntrace_seq']==300; "
        "t=d['tail']; assert len(t)==128 and t[0]['seq']==172 and t[-1]['seq']==299; "
        "assert t[-1]['target']=='0x%08X' % (0x80010000+4*299) and t[-1]['a1']=='0x%08X' % (2*299); "
        "s=d['stack']; assert len(s)==40 and s[0]['addr']=='0x801FFEC0' and s[-1]['addr']=='0x801FFF5C'\" " +
        path;
    // A failed assertion or a JSON parse error makes python3 exit with a nonzero status, and so
    // does a missing python3.
    EXPECT_EQ(std::system(check.c_str()), 0);
}
