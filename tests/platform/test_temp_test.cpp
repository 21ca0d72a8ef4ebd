// The scratch folders of the test programs (tests/test_temp.h): each is a new folder the call made,
// never one that was there; the one folder of a process outlives a forked child's exit and goes with
// the process's own.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/test_temp.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TestTemp, EachCallMakesANewEmptyFolderThatOnlyItsUserMayEnter)
{
    const vmtest::OwnedDir parent("vm_test_temp_");
    // A folder under the name a test once took by its process id, holding another's file.
    const fs::path taken = parent / ("vm_x_" + std::to_string(::getpid()));
    fs::create_directories(taken);
    std::ofstream(taken / "marker") << "not the test's";
    const fs::path a = vmtest::make_temp_dir("vm_x_", parent.path());
    const fs::path b = vmtest::make_temp_dir("vm_x_", parent.path());
    EXPECT_NE(a, b);
    for (const fs::path &p : {a, b}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(p.parent_path(), parent.path());
        EXPECT_NE(p, taken);
        EXPECT_TRUE(fs::is_empty(p));
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(text_of(taken / "marker"), "not the test's");
    // Gone with the object, and only it.
    fs::path held;
    {
        const vmtest::OwnedDir own("vm_x_", parent.path());
        held = own.path();
        std::ofstream(own / "f") << "x";
    }
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(text_of(taken / "marker"), "not the test's");
}

// Runs in the child process of the test below: names its process folder, and whether a forked
// child's exit left it.
TEST(TestTemp, ProcessFolderHelper)
{
    const char *out = std::getenv("VM_TEST_TEMP_OUT");
    if (!out)
        GTEST_SKIP() << "runs only under TestTemp.ProcessFolderOutlivesAForkedChildAndGoesAtExit";
    const fs::path dir = vmtest::process_temp_dir("vm_test_temp_proc_");
    std::ofstream(dir / "f") << "x";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
        std::exit(0); // the exit handlers run here too
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(&vmtest::process_temp_dir(), &vmtest::process_temp_dir("another_"));
    std::ofstream(out) << dir.string() << "\n" << (fs::exists(dir / "f") ? "kept" : "gone") << "\n";
}

TEST(TestTemp, ProcessFolderOutlivesAForkedChildAndGoesAtExit)
{
    const vmtest::OwnedDir scratch("vm_test_temp_out_");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TestTemp.ProcessFolderHelper";
    char *argv[] = {const_cast<char *>(self.c_str()), filter.data(), nullptr};
    std::string env = "VM_TEST_TEMP_OUT=" + (scratch / "out.txt").string();
    char *envp[] = {env.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = text_of(scratch / "out.txt");
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    const fs::path dir = text.substr(0, nl);
    EXPECT_EQ(text.substr(nl + 1), "kept\n") << "a forked child's exit removed its parent's folder";
    EXPECT_EQ(dir.filename().string().rfind("vm_test_temp_proc_", 0), 0u) << dir;
    EXPECT_FALSE(fs::exists(dir)) << "left behind at exit: " << dir;
}

} // namespace
