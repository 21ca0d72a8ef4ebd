// Whole-file replacement: a new file, a replaced one (new inode, old permission bits), a symbolic
// link followed, and a failure that leaves nothing behind.
#include "platform/atomic_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch()
{
    return fs::canonical(cfgtest::scratch_dir());
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AtomicFile, ReplacesByRenameAndKeepsPermissions)
{
    const fs::path dir = scratch();
    const fs::path f = dir / "disc.cfg";
    std::string err;
    ASSERT_TRUE(host_write_file_atomic(f, "first\n", err)) << err;
    EXPECT_EQ(slurp(f), "first\n");
    ::chmod(f.c_str(), 0640);
    fs::create_hard_link(f, dir / "old");
    ASSERT_TRUE(host_write_file_atomic(f, "second\n", err)) << err;
    EXPECT_EQ(slurp(f), "second\n");
    EXPECT_EQ(slurp(dir / "old"), "first\n"); // the old file was replaced, not rewritten
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (const fs::directory_entry &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(AtomicFile, SymbolicLinkIsFollowed)
{
    const fs::path dir = scratch();
    fs::create_directories(dir / "real");
    std::string err;
    ASSERT_TRUE(host_write_file_atomic(dir / "real" / "f.ini", "old", err));
    fs::create_symlink("real/f.ini", dir / "link.ini");
    ASSERT_TRUE(host_write_file_atomic(dir / "link.ini", "new", err)) << err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
    EXPECT_EQ(slurp(dir / "real" / "f.ini"), "new");
}

TEST(AtomicFile, FailureNamesThePathAndLeavesNothing)
{
    const fs::path dir = scratch();
    std::string err;
    EXPECT_FALSE(host_write_file_atomic(dir / "missing" / "f.cfg", "x", err));
    EXPECT_EQ(err.rfind((dir / "missing" / "f.cfg").string() + ": ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace
