// Host paths: the executable's folder, the upward search and the runtime-file lookup order.
#include "platform/host_paths.h"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/config/scratch_util.h"

namespace fs = std::filesystem;

namespace {

// Checks path lookup against real files in a scratch folder and against the running test program
// itself. touch() builds the trees to search, and InFolder moves the process into one of them for
// lookups that depend on the current folder. The scratch path is made canonical because results
// are compared as whole paths, and the current folder is reported with links resolved.
fs::path scratch()
{
    return fs::canonical(cfgtest::scratch_dir());
}

void touch(const fs::path &p)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Runs with the current folder changed for the scope.
struct InFolder {
    // The old folder is saved by the initialiser, before the body changes it. The current folder
    // belongs to the whole process, so the destructor must put it back for later tests.
    explicit InFolder(const fs::path &d) : old(fs::current_path()) { fs::current_path(d); }
    ~InFolder() { fs::current_path(old); }
    fs::path old;
};

TEST(HostPaths, ExecutableFolderIsTheRunningProgramsFolder)
{
    // The kernel's link names the program, so a null or misleading argv[0] makes no difference.
    EXPECT_EQ(exe_dir_from_argv(nullptr), fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(exe_dir_from_argv("/somewhere/else/prog"), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(HostPaths, FindUpwardStartsInTheFileFolderAndStopsAtTheRoot)
{
    const fs::path dir = scratch();
    touch(dir / "a" / "marker.txt");
    touch(dir / "a" / "b" / "c" / "file.bin");
    // The result is the folder that holds the name, not the path of the match.
    EXPECT_EQ(find_upward(dir / "a" / "b" / "c" / "file.bin", "marker.txt"), dir / "a");
    // The name may have several parts: c/c/file.bin does not exist, b/c/file.bin does, so the
    // answer is b.
    EXPECT_EQ(find_upward(dir / "a" / "b" / "c", "c/file.bin"), dir / "a" / "b");
    EXPECT_EQ(find_upward(dir / "a", "no-such-name-anywhere.xyz"), fs::path());
    // The root is its own parent, so the climb has to end there instead of repeating.
    EXPECT_EQ(find_upward("/", "no-such-name-anywhere.xyz"), fs::path());
}

TEST(HostPaths, RuntimeFileInTheCurrentFolderWinsOverTheExecutablesFolder)
{
    const fs::path dir = scratch();
    touch(dir / "work" / "game.toml");
    InFolder in(dir / "work");
    EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), dir / "work" / "game.toml");
    EXPECT_EQ(resolve_existing_runtime_path("", nullptr), fs::path());
    EXPECT_EQ(resolve_existing_runtime_path((dir / "absent.toml").string(), nullptr), fs::path());
    // Not in the current folder: beside the executable or above it.
    EXPECT_EQ(resolve_existing_runtime_path("CMakeFiles", nullptr),
              fs::read_symlink("/proc/self/exe").parent_path() / "CMakeFiles");
}

TEST(HostPaths, NonThrowingTests)
{
    const fs::path dir = scratch();
    touch(dir / "f");
    EXPECT_TRUE(host_path_exists(dir / "f"));
    EXPECT_TRUE(host_is_regular(dir / "f"));
    EXPECT_FALSE(host_is_dir(dir / "f"));
    // A regular file stands where a folder is needed; the answer is a plain false.
    EXPECT_FALSE(host_path_exists(dir / "f" / "below-a-file"));
    EXPECT_EQ(host_absolute_or_self("rel"), fs::current_path() / "rel");
    // An empty path stays empty and does not turn into the current folder.
    EXPECT_EQ(host_absolute_or_self(""), fs::path());
}

} // namespace
