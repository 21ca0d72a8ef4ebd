// The in-game menu host with a test provider written against its interface: attach conditions,
// the callbacks' answers, the per-frame service's fixed order (display settings, mod changes, disc,
// bindings, exit), the pause following the provider's wish and its menu's visibility, the debug
// JSON (checked by python3's json module), and a relaunch that cannot start reporting failure.
#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_frame.h"
#include "host/host_hooks.h"
#include "host/host_video.h"
#include "mods/mod_session.h"
#include "platform/host_paths.h"
#include "ui/menu_host.h"
#include "tests/mods/mod_test_support.h"
#include "ui_test_support.h"

namespace {

// Stands in for a menu provider and a disc drive, and records what the host does to them. The host
// hands its callback table to p_attach during recomp_overlay_setup; tests make requests through
// that table and then run host_pause_service, which carries them out. The plain functions reach
// the current test's Provider through g_p, which SetUp points at the fixture's own member. Disc
// inserts and quits go into the same log, so their relative order can be checked.
struct Provider {
    // Null until p_attach runs, which is how the tests tell whether the host tried to attach at
    // all.
    const PsxMenuHostCallbacks *host = nullptr;
    int open = 0;
    // What p_attach returns; with 0 the host treats the provider as detached.
    int attach_answer = 1;
    std::vector<std::string> log; // what the host did to the provider and the disc, in order
};

// The callbacks are plain functions and the disc ones take no context, so this is their way to the
// running test's Provider. It must be set before anything can call them.
Provider *g_p = nullptr;

int p_attach(void *, SDL_Window *, void *, const PsxMenuHostCallbacks *host)
{
    // Stored before the answer is given, so a refused attach still leaves the table here.
    g_p->host = host;
    g_p->log.push_back("attach");
    return g_p->attach_answer;
}
int p_is_open(void *) { return g_p->open; }
void p_set_open(void *, int open)
{
    g_p->open = open;
    g_p->log.push_back("set_open " + std::to_string(open));
}
int d_count() { return 2; }
int d_mounted() { return 1; }
// Discs are numbered from 1: 1 and 2 have a path, other numbers give null.
const char *d_path(int n) { return n == 1 ? "one.cue" : (n == 2 ? "two.cue" : nullptr); }
int d_insert(int n)
{
    g_p->log.push_back("insert " + std::to_string(n));
    return 1;
}

// Both tables are filled by position, so the entries must keep the field order of their structs.
const PsxMenuProvider kProvider = {1, "test menu", nullptr, p_attach, nullptr, p_is_open, p_set_open, nullptr, nullptr};
const PsxMenuDiscOps kDiscs = {d_count, d_mounted, d_path, d_insert};

void record_quit(const char *origin, int status)
{
    // The quit goes to uitest::quits() for its origin and status, and to the log for its place
    // among the other actions.
    uitest::record_quit(origin, status);
    g_p->log.push_back(std::string("quit ") + origin + " " + std::to_string(status));
}

class MenuHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An inherited value starting with 0 would keep the provider detached in the tests that
        // attach one.
        unsetenv("PSX_OVERLAY");
        ASSERT_TRUE(uitest::start()) << SDL_GetError();
        psx_host_set_quit_handler(record_quit);
        menu_host_reset();
        g_p = &provider;
        // These globals outlive the fixture, so TearDown puts them back. Headless must be 0 here
        // because a headless host does not attach.
        saved_gl = g_gl_active;
        saved_headless = g_headless;
        g_gl_active = 1;
        g_headless = 0;
    }
    void TearDown() override
    {
        g_gl_active = saved_gl;
        g_headless = saved_headless;
        menu_host_reset();
        psx_host_hooks_reset();
        SDL_Quit();
    }
    void attach()
    {
        // The provider has to be registered before recomp_overlay_setup, which is the call that
        // runs p_attach.
        ASSERT_EQ(psx_menu_set_provider(&kProvider), 1);
        psx_menu_set_disc_ops(&kDiscs);
        recomp_overlay_setup(program().c_str());
        ASSERT_NE(provider.host, nullptr);
    }
    static std::string json()
    {
        char text[1024];
        const int n = psx_debug_menu_host_json(text, sizeof text);
        EXPECT_GT(n, 0);
        // The answer is the full length of the text, as with snprintf, so a value below the buffer
        // size means nothing was cut off.
        EXPECT_LT(n, int(sizeof text));
        return text;
    }
    // The program path a provider is attached for; the bindings reload reads and writes beside it.
    static std::string program() { return (uitest::scratch("MenuHost") / "velmorath").string(); }
    Provider provider;
    int saved_gl = 0, saved_headless = 0;
};

// The JSON fields as python3 reads them back, one "key=value" a line, sorted.
std::string python_fields(const std::string &fields)
{
    // One file per case: CTest runs the cases as parallel processes.
    const std::string path = (uitest::scratch("MenuHostJson") / "fields.json").string();
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return "cannot write " + path;
    // The host's text is a bare list of fields; the braces make it a JSON object.
    std::fprintf(f, "{%s}", fields.c_str());
    std::fclose(f);
    // Prints the fields on one line, sorted by key and separated by spaces. Text that is not valid
    // JSON makes python3 fail before it prints, so the result is empty and the comparison fails.
    const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                            "print(' '.join('%s=%s' % (k, d[k]) for k in sorted(d)))\" " + path;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "no python3";
    char buf[2048] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    // print ends its line with a newline, which would spoil comparison with an exact string.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST_F(MenuHost, WithoutAProviderNothingHappens)
{
    recomp_overlay_setup("/opt/game/velmorath");
    host_pause_service();
    // The provider's name is empty, hence nothing between "provider=" and the next field.
    EXPECT_EQ(python_fields(json()),
              "attached=0 default_selection=0 disc_count=0 disc_mounted=0 fmv_filter=0 frame_generation=0 "
              "fullscreen=0 netplay=0 open=0 pause_depth=0 paused=0 present_linear=0 provider= render_thread=0 "
              "texture_filter=0 ui_capture=0");
}

TEST_F(MenuHost, AttachConditions)
{
    ASSERT_EQ(psx_menu_set_provider(&kProvider), 1);
    // The value begins with the digit 0 and is not the word off: the first character alone
    // decides.
    setenv("PSX_OVERLAY", "0ff", 1);
    recomp_overlay_setup("/opt/game/velmorath");
    EXPECT_EQ(provider.host, nullptr) << "PSX_OVERLAY starting with 0 keeps it detached";
    setenv("PSX_OVERLAY", "1", 1);
    g_headless = 1;
    recomp_overlay_setup("/opt/game/velmorath");
    EXPECT_EQ(provider.host, nullptr) << "headless";
    g_headless = 0;
    provider.attach_answer = 0;
    recomp_overlay_setup("/opt/game/velmorath");
    // Non-null although the provider refuses, because p_attach was called and stored the table
    // before answering 0.
    ASSERT_NE(provider.host, nullptr);
    // With the field present, the two positions agree only if the value of its first occurrence
    // starts with 0.
    EXPECT_EQ(json().find("\"attached\":0"), json().find("\"attached\":"))
        << "a provider that answers 0 stays detached";
    provider.attach_answer = 1;
    const std::string path = program();
    // A refusal is not final: the same provider attaches on the next setup, with the assets
    // directory beside the program.
    recomp_overlay_setup(path.c_str());
    EXPECT_EQ(std::string(provider.host->assets_dir), (exe_dir_from_argv(path.c_str()) / "assets").string());
    EXPECT_EQ(provider.host->version, 1u);
    unsetenv("PSX_OVERLAY");
}

TEST_F(MenuHost, CallbackAnswers)
{
    attach();
    const PsxMenuHostCallbacks *h = provider.host;
    EXPECT_EQ(h->disc_count(), 2);
    EXPECT_EQ(h->disc_mounted(), 1);
    EXPECT_STREQ(h->disc_path(2), "two.cue");
    // Valid numbers run from 1 to disc_count, here 2, so 0 and 3 lie just outside either end.
    EXPECT_EQ(h->disc_insert(0), -1);
    EXPECT_EQ(h->disc_insert(3), -1) << "past the count";
    EXPECT_EQ(h->mod_set("pkg", "feat", nullptr, nullptr), 0) << "null value";
    EXPECT_EQ(h->video_apply(nullptr), 0u);
    EXPECT_EQ(h->set_paused(1), 1);
    EXPECT_EQ(h->netplay_active(), 0);
    PsxHostVideoSettings v{};
    h->video_get(&v);
    // Has no result to check; the call only has to return when given no place to write.
    h->video_get(nullptr);
    EXPECT_EQ(v.texture_filter, host_video_state().video_texfilter);
}

TEST_F(MenuHost, ServiceServesTheQueueInItsOrder)
{
    attach();
    const PsxMenuHostCallbacks *h = provider.host;
    PsxHostVideoSettings a{}, b{};
    h->video_get(&a);
    b = a;
    a.texture_filter = 1;
    b.texture_filter = 3;
    // The requests are made in the reverse of the order they are served in, so serving them as
    // they came would put the quit before the disc.
    h->request_exit(7); // any unknown kind quits
    h->reload_bindings();
    EXPECT_EQ(h->disc_insert(2), 0);
    EXPECT_EQ(h->mod_set("pkg", "feat", nullptr, "TRUE"), 0);
    h->video_apply(&a);
    h->video_apply(&b); // only the later record is applied
    host_pause_service();
    // Both records were queued before the service; 3 comes from b, the later one, and not 1 from
    // a.
    EXPECT_EQ(host_video_state().video_texfilter, 3);
    // The log holds only what reaches the provider, the disc functions or the quit handler, so of
    // the five kinds of request it shows the disc and the exit. "attach" comes from the fixture's
    // attach().
    const std::vector<std::string> order = {"attach", "insert 2", "quit menu_quit 0"};
    EXPECT_EQ(provider.log, order) << "display settings, mods, disc, bindings, then exit";
    host_pause_service();
    EXPECT_EQ(provider.log.size(), order.size()) << "each request is served once";
}

TEST_F(MenuHost, ModEditsReachTheStoredSelections)
{
    // A legacy package (switched as a whole) and a feature package with an option.
    const std::filesystem::path root = modtest::scratch_dir() / "mods";
    modtest::put_package(root, "installed", "whole", "1.0.0");
    modtest::put_package(root, "installed", "parts", "1.0.0",
                         "[[feature]]\nid = \"main\"\nname = \"Main\"\n[[option]]\nfeature = \"main\"\nid = \"level\"\n"
                         "label = \"Level\"\ntype = \"integer\"\nmin = 1\nmax = 9\ndefault = 1\n");
    std::string err;
    ASSERT_TRUE(VelmorathV4::mod_runtime_initialize(root, "game", 0, {}, err)) << err;
    attach();
    const PsxMenuHostCallbacks *h = provider.host;
    // A null option name switches the feature itself, and "legacy" stands for a package without
    // features. With an option name, as for "level" below, the text is that option's value and 4
    // lies within its 1 to 9.
    EXPECT_EQ(h->mod_set("whole", "legacy", nullptr, "true"), 0);
    EXPECT_EQ(h->mod_set("parts", "main", nullptr, "true"), 0);
    EXPECT_EQ(h->mod_set("parts", "main", "level", "4"), 0) << "no plan plugin takes it live";
    EXPECT_FALSE(std::filesystem::exists(root / "state.toml")) << "nothing before the service";
    host_pause_service();
    const std::string saved = modtest::read_text(root / "state.toml");
    EXPECT_NE(saved.find("id = \"whole\"\nenabled = true"), std::string::npos) << saved;
    EXPECT_NE(saved.find("package_id = \"parts\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"level\" = \"4\""), std::string::npos) << saved;
}

TEST_F(MenuHost, PauseFollowsTheWishAndTheMenu)
{
    attach();
    const PsxMenuHostCallbacks *h = provider.host;
    // The pause needs both the wish and an open menu. The wish is set once here and holds
    // throughout, so below the depth follows provider.open alone: 0, 1, 0, then 1 again.
    h->set_paused(1);
    host_pause_service();
    EXPECT_EQ(psx_host_pause_depth(), 0) << "the provider's menu is closed";
    provider.open = 1;
    host_pause_service();
    EXPECT_EQ(psx_host_pause_depth(), 1);
    EXPECT_STREQ(psx_host_pause_reason(), "overlay");
    EXPECT_EQ(psx_host_ui_capture_active(), 1);
    EXPECT_NE(json().find("\"paused\":1"), std::string::npos);
    provider.open = 0;
    host_pause_service();
    EXPECT_EQ(psx_host_pause_depth(), 0) << "closing the menu pops it although the wish stays";
    provider.open = 1;
    host_pause_service();
    h->request_exit(1); // the front end: none exists, so the run ends in order
    host_pause_service();
    EXPECT_EQ(psx_host_pause_depth(), 0);
    // The test left open at 1, and p_set_open is what clears it, so the host closed the provider's
    // menu on the way out.
    EXPECT_EQ(provider.open, 0);
    EXPECT_EQ(uitest::quits().origin, "menu_to_frontend");
}

TEST_F(MenuHost, JsonNamesTheProvider)
{
    attach();
    provider.open = 1;
    host_pause_service();
    const std::string fields = python_fields(json());
    EXPECT_NE(fields.find("provider=test menu"), std::string::npos) << fields;
    EXPECT_NE(fields.find("attached=1"), std::string::npos) << fields;
    EXPECT_NE(fields.find("open=1"), std::string::npos) << fields;
    // The keys are sorted, which puts these two next to each other.
    EXPECT_NE(fields.find("disc_count=2 disc_mounted=1"), std::string::npos) << fields;
    char small[8];
    // Eight bytes cannot hold the text, yet the answer is the length of the whole of it, so a
    // caller can tell that it was cut.
    EXPECT_EQ(psx_debug_menu_host_json(small, sizeof small), int(json().size())) << "snprintf's answer";
}

// A relaunch whose new program cannot start is a failed run: said on stderr, then the ordered end
// with status 1.
TEST_F(MenuHost, FailedRelaunchReportsFailure)
{
    attach();
    // Returns with errno set, as a failed exec does; a relaunch that worked would not come back.
    menu_host_set_relaunch([](const char *) { errno = ENOENT; });
    provider.host->request_exit(2);
    // Capture starts before the service because the relaunch is tried, and its failure reported,
    // there and not in request_exit.
    testing::internal::CaptureStderr();
    host_pause_service();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("velmorath: relaunch failed ("), std::string::npos) << err;
    EXPECT_EQ(uitest::quits().origin, "menu_relaunch");
    EXPECT_EQ(uitest::quits().status, 1);
}

} // namespace
