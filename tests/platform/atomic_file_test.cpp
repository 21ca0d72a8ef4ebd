// Whole-file replacement: a new file, a replaced one (new inode, old permission bits), a symbolic
// link followed, and a failure that leaves nothing behind; creation that never replaces anything;
// staged replacements put in place or discarded; writes confined to a folder, where no link is
// followed; the removal of the temporaries a killed writer left.
#include "platform/atomic_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Creation succeeds only where nothing is called path: an existing file, a link (to a file or to
// nothing) or a folder stays as it was.
TEST(AtomicFile, CreateNeverReplacesWhatIsThere)
{
    const fs::path dir = scratch();
    std::string err;
    ASSERT_TRUE(host_create_file_atomic(dir / "new.mcd", "fresh", err)) << err;
    EXPECT_EQ(slurp(dir / "new.mcd"), "fresh");

    std::ofstream(dir / "mine.mcd") << "mine";
    fs::create_symlink("mine.mcd", dir / "link.mcd");
    fs::create_directory(dir / "folder.mcd");
    for (const char *name : {"mine.mcd", "link.mcd", "folder.mcd"}) {
        err.clear();
        EXPECT_FALSE(host_create_file_atomic(dir / name, "blank", err)) << name;
        EXPECT_NE(err.find("File exists"), std::string::npos) << name << ": " << err;
    }
    EXPECT_EQ(slurp(dir / "mine.mcd"), "mine");
    EXPECT_TRUE(fs::is_symlink(dir / "link.mcd"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.mcd"));

    // A link to nothing (a card on a drive that is not mounted) is something the player made.
    fs::create_symlink("target.mcd", dir / "dangling.mcd");
    EXPECT_FALSE(host_create_file_atomic(dir / "dangling.mcd", "blank", err));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.mcd")));
    EXPECT_FALSE(fs::exists(dir / "target.mcd"));
    for (const fs::directory_entry &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A staged file changes nothing until it is committed; a discarded one leaves nothing.
TEST(AtomicFile, StagedFilesAreOnlyPutInPlaceWhenCommitted)
{
    const fs::path dir = scratch();
    std::ofstream(dir / "slot.thumb") << "old thumb";
    ::chmod((dir / "slot.thumb").c_str(), 0600);
    std::string err;
    HostStagedFile thumb, other;
    ASSERT_TRUE(host_stage_file(dir / "slot.thumb", "new thumb", thumb, err)) << err;
    ASSERT_TRUE(host_stage_file(dir / "slot.hdres", "residency", other, err)) << err;
    EXPECT_EQ(slurp(dir / "slot.thumb"), "old thumb") << "staging changes nothing";
    EXPECT_FALSE(fs::exists(dir / "slot.hdres"));
    ASSERT_TRUE(host_commit_staged(thumb, err)) << err;
    EXPECT_EQ(slurp(dir / "slot.thumb"), "new thumb");
    struct stat st;
    ASSERT_EQ(::stat((dir / "slot.thumb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file's bits";
    host_discard_staged(other);
    EXPECT_FALSE(fs::exists(dir / "slot.hdres"));
    EXPECT_FALSE(host_commit_staged(other, err)) << "nothing left to commit";
    EXPECT_EQ(err.rfind((dir / "slot.hdres").string() + ": ", 0), 0u) << err;
    for (const fs::directory_entry &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_FALSE(host_stage_file(dir / "missing" / "f", "x", thumb, err));
    EXPECT_EQ(err.rfind((dir / "missing" / "f").string() + ": ", 0), 0u) << err;
    EXPECT_TRUE(thumb.temp.empty());
}

// Inside the folder nothing is followed: a link to a folder or to a file, anywhere on the way, is
// refused, and what it points at is untouched.
TEST(AtomicFile, ConfinedWritesFollowNoLink)
{
    const fs::path dir = scratch();
    const fs::path out = dir / "out";
    fs::create_directories(out / "sub");
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "victim.txt") << "keep";
    fs::create_directory_symlink(dir / "elsewhere", out / "away");
    fs::create_directory_symlink(dir / "elsewhere", out / "sub" / "deeper");
    fs::create_symlink(dir / "elsewhere" / "victim.txt", out / "victim.txt");
    fs::create_symlink(dir / "elsewhere" / "nothing.txt", out / "dangling.txt");
    std::ofstream(out / "plain") << "file";
    fs::create_directory(out / "folder.png");
    // An absolute name leads into the test's own folder, where a write that was not refused shows.
    const std::string absolute = (dir / "elsewhere" / "abs.png").string();
    struct Row {
        const char *rel;
        const char *reason; // null: written
    } rows[] = {
        {"new.png", nullptr},
        {"a/b/c.png", nullptr},
        {"./dot.png", nullptr},
        {"away/x.png", "is a link or not a folder"},
        {"sub/deeper/x.png", "is a link or not a folder"},
        {"victim.txt", "is a link"},
        {"dangling.txt", "is a link"},
        {"plain/x.png", "is a link or not a folder"},
        {"folder.png", "is not a regular file"},
        {"../escape.png", "not a file name inside"},
        {"a/../../escape.png", "not a file name inside"},
        {absolute.c_str(), "not a file name inside"},
        {"a/", "not a file name inside"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rel);
        std::string err;
        const bool ok = host_write_file_confined(out, row.rel, "picture", err);
        EXPECT_EQ(ok, row.reason == nullptr) << err;
        if (row.reason) {
            EXPECT_EQ(err.rfind((out / row.rel).string() + ": ", 0), 0u) << err;
            EXPECT_NE(err.find(row.reason), std::string::npos) << err;
        } else {
            EXPECT_EQ(slurp(out / row.rel), "picture");
        }
    }
    EXPECT_EQ(slurp(dir / "elsewhere" / "victim.txt"), "keep");
    std::vector<std::string> outside;
    for (const fs::directory_entry &e : fs::directory_iterator(dir / "elsewhere"))
        outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"victim.txt"});
    EXPECT_TRUE(fs::is_symlink(out / "victim.txt"));
    EXPECT_FALSE(fs::exists(dir / "escape.png"));
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // The folder itself is made when missing; a replaced file keeps its bits.
    std::string err;
    ASSERT_TRUE(host_write_file_confined(dir / "fresh" / "made", "f.bin", "one", err)) << err;
    ::chmod((dir / "fresh" / "made" / "f.bin").c_str(), 0640);
    ASSERT_TRUE(host_write_file_confined(dir / "fresh" / "made", "f.bin", "two", err)) << err;
    EXPECT_EQ(slurp(dir / "fresh" / "made" / "f.bin"), "two");
    struct stat st;
    ASSERT_EQ(::stat((dir / "fresh" / "made" / "f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Only "<name>.XXXXXX.tmp" regular files beside the file itself are a killed writer's leftovers.
TEST(AtomicFile, RemovesOnlyTheStaleTemporariesOfThatFile)
{
    const fs::path dir = scratch();
    const struct {
        const char *name;
        bool removed;
    } rows[] = {
        {"card1.mcd.a1B2c3.tmp", true},   {"card1.mcd.ZZZZZZ.tmp", true},  {"card1.mcd.tmp", false},
        {"card1.mcd.a1B2c.tmp", false},   {"card1.mcd.a1B2c34.tmp", false}, {"card1.mcd.a1_2c3.tmp", false},
        {"card1.mcd.a1B2c3.tmpx", false}, {"card1.mcdXa1B2c3.tmp", false}, {"card2.mcd.a1B2c3.tmp", false},
        {"xcard1.mcd.a1B2c3.tmp", false},
    };
    for (const auto &row : rows)
        std::ofstream(dir / row.name) << "x";
    fs::create_directory(dir / "card1.mcd.Folder.tmp");
    fs::create_symlink("card2.mcd.a1B2c3.tmp", dir / "card1.mcd.Linked.tmp");
    EXPECT_EQ(host_remove_stale_temporaries(dir / "card1.mcd"), 2);
    for (const auto &row : rows)
        EXPECT_EQ(fs::exists(dir / row.name), !row.removed) << row.name;
    EXPECT_TRUE(fs::is_directory(dir / "card1.mcd.Folder.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir / "card1.mcd.Linked.tmp"));

    // Through a link, the temporaries sit beside the link's target.
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "card.mcd") << "card";
    std::ofstream(dir / "real" / "card.mcd.q9Q9q9.tmp") << "x";
    fs::create_symlink("real/card.mcd", dir / "card.mcd");
    EXPECT_EQ(host_remove_stale_temporaries(dir / "card.mcd"), 1);
    EXPECT_FALSE(fs::exists(dir / "real" / "card.mcd.q9Q9q9.tmp"));
    EXPECT_EQ(host_remove_stale_temporaries(dir / "missing" / "card.mcd"), 0);
}

} // namespace
