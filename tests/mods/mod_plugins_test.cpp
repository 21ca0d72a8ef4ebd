// The plugin registry: the id rule, each registration's conditions and repeat rule, lookups and
// calls, the built-in resolver and media preparer tables, and the audit over manifests on disk.
#include "mods/mod_plugins.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/mods/mod_test_support.h"

using namespace VelmorathV4;
namespace fs = std::filesystem;

namespace {

// The callbacks are plain functions and cannot capture anything, so they report through globals.
// Two separate counters show which of two competing registrations was kept; the fixture sets both
// back to zero before each test.
int g_calls = 0;
int g_second_calls = 0;
void on_call() { ++g_calls; }
void on_second_call() { ++g_second_calls; }
// These hooks have no effect of their own. The tests look at whether they are accepted and compare
// their addresses, and do not run them.
void entry_hook(CPUState *, uint32_t) {}
int filter_hook(CPUState *, uint32_t) { return 0; }

class ModPluginRegistry : public ::testing::Test {
protected:
    // The registries outlive a single test, so ids left by an earlier one would be refused as
    // repeats. The media preparer tests use ids that no other test registers, and so do not depend
    // on what is cleared here.
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
        g_calls = g_second_calls = 0;
    }
};

TEST_F(ModPluginRegistry, IdRule)
{
    // Plugins and built-in resolvers share one id rule, so each row is tried on both. The limit is
    // inclusive: 96 bytes pass, 97 do not.
    const struct {
        std::string id;
        bool ok;
    } rows[] = {
        {std::string(97, 'a'), false}, {"", false}, {"Speed", false}, {"a/b", false}, {".a", false}, {"a.", false},
        {"a.b", true},                 {"a_b-9", true}, {std::string(96, 'z'), true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(mod_register_activation_plugin(r.id, on_call), r.ok);
        EXPECT_EQ(mod_plugin_registered(r.id), r.ok); // a refusal leaves no entry behind
        // The same id was registered as a plugin just above, yet a valid one must succeed again
        // here because resolvers are kept apart from plugins.
        EXPECT_EQ(mod_register_builtin_resolver(r.id, [](auto &, auto &, auto &, auto &, auto &) { return true; }), r.ok);
    }
    // The C entry points return 1 or 0 in place of a bool. A null id must be refused before a
    // std::string is made from it, which would be undefined behaviour.
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, on_call), 0);
    EXPECT_EQ(psx_mod_register_activation_plugin("plain", on_call), 1);
    EXPECT_EQ(psx_mod_register_activation_plugin("plain", on_call), 0);
    // Repeats are judged per kind of callback: "plain" already has an activation callback but may
    // still take one for vblank.
    EXPECT_EQ(psx_mod_register_vblank_plugin("plain", on_call), 1);
    EXPECT_EQ(psx_mod_register_savestate_plugin("Bad", on_call), 0);
}

TEST_F(ModPluginRegistry, CallbacksKeepTheFirstRegistration)
{
    // A registration without a callback must fail before an entry is made, otherwise the id would
    // count as registered with nothing behind it.
    EXPECT_FALSE(mod_register_activation_plugin("a", nullptr));
    EXPECT_FALSE(mod_plugin_registered("a"));
    ASSERT_TRUE(mod_register_activation_plugin("a", on_call));
    // The second activation callback is refused and must not replace the first. The counters after
    // the call below prove it: on_call ran once and on_second_call not at all.
    EXPECT_FALSE(mod_register_activation_plugin("a", on_second_call));
    // The two callbacks are swapped for vblank, so running the wrong kind would raise the wrong
    // counter.
    ASSERT_TRUE(mod_register_vblank_plugin("a", on_second_call));
    EXPECT_FALSE(mod_register_vblank_plugin("a", on_call));
    mod_invoke_activation_plugin("a");
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_second_calls, 0);
    mod_invoke_vblank_plugin("a");
    EXPECT_EQ(g_second_calls, 1);
    mod_invoke_savestate_plugin("a"); // none registered: nothing happens
    mod_invoke_activation_plugin("unknown");
    ASSERT_TRUE(mod_register_savestate_plugin("a", on_call));
    mod_invoke_savestate_plugin("a");
    // The count is 2, one from activation and one from savestate. The calls for a missing callback
    // and for an unknown id added nothing.
    EXPECT_EQ(g_calls, 2);
}

TEST_F(ModPluginRegistry, FunctionEntryAndFilterHooksShareOnePhysicalAddress)
{
    // Address zero is refused even with a valid hook, and a valid address is refused without one.
    EXPECT_FALSE(mod_register_function_entry_plugin("a", 0, entry_hook));
    EXPECT_FALSE(mod_register_function_entry_plugin("a", 0x80010000, nullptr));
    ASSERT_TRUE(mod_register_function_entry_plugin("a", 0x80010000, entry_hook));
    // 0x80010000, 0x00010000 and 0xA0010000 are three views of one physical address; keeping the
    // low 29 bits gives 0x00010000 for each. One plugin may hook that address once, and a filter
    // counts against an entry hook.
    EXPECT_FALSE(mod_register_function_filter_plugin("a", 0x00010000, filter_hook));
    EXPECT_FALSE(mod_register_function_entry_plugin("a", 0xA0010000, entry_hook));
    // The repeat rule works within one plugin, so "b" may hook the address that "a" already holds.
    EXPECT_TRUE(mod_register_function_filter_plugin("b", 0x00010000, filter_hook));
    EXPECT_TRUE(mod_register_function_filter_plugin("a", 0x80010004, filter_hook));
    const std::vector<ModFunctionEntryHook> hooks = mod_function_entry_hooks("a");
    ASSERT_EQ(hooks.size(), 2u);
    // The list gives back the address as it was registered, with its segment bits. Guest functions
    // and instruction hooks are different: their lists hold the physical address.
    EXPECT_EQ(hooks[0].address, 0x80010000u);
    EXPECT_EQ(hooks[0].entry, &entry_hook);
    // An entry hook leaves the filter pointer null, so whoever walks the list has to check which
    // pointer is set before calling.
    EXPECT_EQ(hooks[0].filter, nullptr);
    EXPECT_EQ(hooks[1].address, 0x80010004u);
    EXPECT_EQ(hooks[1].filter, &filter_hook);
    EXPECT_TRUE(mod_function_entry_hooks("none").empty());
}

TEST_F(ModPluginRegistry, GuestFunctionsLiveInTheirWindowOncePerAddress)
{
    // An address in this window belongs to one plugin across the whole registry, unlike a function
    // hook, which two plugins may place at the same address.
    EXPECT_TRUE(mod_register_guest_function_plugin("a", 0x8F000000, entry_hook));
    EXPECT_FALSE(mod_register_guest_function_plugin("b", 0x0F000000, entry_hook)); // same physical address
    // The refused call was the first for "b", and it must not leave an empty entry.
    EXPECT_FALSE(mod_plugin_registered("b"));
    EXPECT_FALSE(mod_register_guest_function_plugin("b", 0x80010000, entry_hook)); // outside the window
    EXPECT_FALSE(mod_register_guest_function_plugin("b", 0xAF000002, entry_hook)); // not aligned
    // Keeping only the low 29 bits would turn this into 0x0F000000, a word inside the window, so
    // the upper bound has to be tested on the full address.
    EXPECT_FALSE(mod_register_guest_function_plugin("b", 0xCF000000, entry_hook)); // past 0xBFFFFFFF
    // This is the last word of the window: 0xAFFFFFFC becomes 0x0FFFFFFC, and the next word would
    // be 0x10000000.
    EXPECT_TRUE(mod_register_guest_function_plugin("b", 0xAFFFFFFC, entry_hook));
    const std::vector<ModFunctionEntryHook> fns = mod_guest_functions("a");
    ASSERT_EQ(fns.size(), 1u);
    EXPECT_EQ(fns[0].address, 0x0F000000u); // kept physical
    EXPECT_EQ(mod_guest_functions("b")[0].address, 0x0FFFFFFCu);
}

TEST_F(ModPluginRegistry, InstructionHooksInMainRam)
{
    // The last word accepted is at physical 0x007FFFFC, just below 8 MiB; 0x80800000 is the first
    // address past it. Addresses must also be multiples of 4 and lie within the permitted views.
    EXPECT_TRUE(mod_register_instruction_plugin("a", 0x807FFFFC, 0x24020001, entry_hook));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x80800000, 0, entry_hook));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x80010002, 0, entry_hook));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0xC0000000, 0, entry_hook));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x007FFFFC, 0, entry_hook)); // same word, another view
    // Instruction hooks repeat per plugin as well, so a second plugin may hook the same word.
    EXPECT_TRUE(mod_register_instruction_plugin("b", 0x007FFFFC, 0, entry_hook));
    const std::vector<ModInstructionHook> hooks = mod_instruction_hooks("a");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].address, 0x007FFFFCu);
    // The expected instruction word is kept exactly as given, while the address next to it has
    // been made physical.
    EXPECT_EQ(hooks[0].expected, 0x24020001u);
}

TEST_F(ModPluginRegistry, ListedIdsAndRegisteredIds)
{
    // Five ids get one registration each, all of a different kind. Those with only a savestate
    // callback or an instruction hook count as registered but are left out of the id list. The
    // list is sorted: vblank was registered before guest and filter but comes last.
    ASSERT_TRUE(mod_register_savestate_plugin("only.savestate", on_call));
    ASSERT_TRUE(mod_register_instruction_plugin("only.insn", 0x80010000, 0, entry_hook));
    ASSERT_TRUE(mod_register_vblank_plugin("vblank", on_call));
    ASSERT_TRUE(mod_register_guest_function_plugin("guest", 0x8F000010, entry_hook));
    ASSERT_TRUE(mod_register_function_filter_plugin("filter", 0x80010000, filter_hook));
    EXPECT_TRUE(mod_plugin_registered("only.savestate"));
    EXPECT_TRUE(mod_plugin_registered("only.insn"));
    EXPECT_EQ(mod_registered_plugin_ids(), (std::vector<std::string>{"filter", "guest", "vblank"}));
}

TEST_F(ModPluginRegistry, ResolversAndPreparers)
{
    int calls = 0;
    // The lambda captures a local variable, so a resolver may carry state, which the bare function
    // pointers used for the plugin hooks cannot.
    ASSERT_TRUE(mod_register_builtin_resolver("r", [&](auto &, auto &, auto &, auto &, auto &) { return ++calls > 0; }));
    EXPECT_FALSE(mod_register_builtin_resolver("r", [](auto &, auto &, auto &, auto &, auto &) { return false; }));
    EXPECT_FALSE(mod_register_builtin_resolver("s", nullptr));
    ASSERT_NE(mod_builtin_resolver("r"), nullptr);
    // The attempt with a null callable must leave nothing to be found under "s".
    EXPECT_EQ(mod_builtin_resolver("s"), nullptr);
    EXPECT_FALSE(mod_plugin_registered("r")); // a separate table

    const ModPrepareCallback prepare = [](const ModPrepareContext &, std::map<std::string, fs::path> &, std::string &) {
        return true;
    };
    // The verify step is optional, the prepare step is not. A second registration is refused even
    // when it would add the verify step that the first one lacks.
    EXPECT_TRUE(mod_register_media_preparer("registry.with.verify", prepare, prepare));
    EXPECT_TRUE(mod_register_media_preparer("registry.no.verify", prepare, nullptr));
    EXPECT_FALSE(mod_register_media_preparer("registry.no.prepare", nullptr, prepare));
    EXPECT_FALSE(mod_register_media_preparer("registry.no.verify", prepare, prepare));
    ASSERT_NE(mod_media_preparer("registry.no.verify"), nullptr);
    // A preparer registered without verification holds an empty callable. Calling it would throw
    // if it is a std::function, so it has to be tested first.
    EXPECT_FALSE(static_cast<bool>(mod_media_preparer("registry.no.verify")->verify));
    EXPECT_EQ(mod_media_preparer("registry.no.prepare"), nullptr);
    mod_clear_builtin_resolvers_for_tests();
    EXPECT_EQ(mod_builtin_resolver("r"), nullptr);
}

TEST_F(ModPluginRegistry, AuditComparesManifestsWithRegistrations)
{
    const fs::path dir = modtest::scratch_dir();
    // "speed" is declared twice here on purpose; the audit must list it once.
    const std::string plugin = "[[feature]]\nid = \"f\"\nname = \"F\"\n[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n"
                               "[[plugin]]\nfeature = \"f\"\nid = \"hd\"\n[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n";
    modtest::put_package(dir / "a", "installed", "one", "1.0.0", plugin);
    modtest::put_package(dir / "a", "bundled", "two", "1.0.0",
                         "[[feature]]\nid = \"f\"\nname = \"F\"\n[[plugin]]\nfeature = \"f\"\nid = \"bezel\"\n");
    modtest::write_file(dir / "a" / "deep" / "x" / "Manifest.toml", "not read: the name differs in case");
    // This manifest has the right file name but too little content, so it must turn up among the
    // errors and not in the manifest count.
    const fs::path broken = dir / "a" / "broken" / "manifest.toml";
    modtest::write_file(broken, "format_version = 1\n");
    fs::create_directories(dir / "elsewhere" / "hidden");
    modtest::put_package(dir / "elsewhere", "x", "linked", "1.0.0", plugin);
    // The linked package declares the same plugins as the first, so following the link would not
    // change the declared list. It would show in the manifest count, which would be 3 instead of
    // 2.
    fs::create_symlink(dir / "elsewhere", dir / "a" / "link"); // links to folders are not followed

    // The three registrations cover the possible outcomes: "speed" is declared, "orphan" is not,
    // and "quiet" is of a kind that the audit does not report.
    ASSERT_TRUE(mod_register_activation_plugin("speed", on_call));
    ASSERT_TRUE(mod_register_vblank_plugin("orphan", on_call));
    ASSERT_TRUE(mod_register_savestate_plugin("quiet", on_call));

    const ModPluginAudit audit = mod_audit_registered_plugins({dir / "a", dir / "missing"});
    EXPECT_EQ(audit.manifests, 2u);
    // Declared ids are merged over both packages, sorted and without repeats. "bezel" and "hd" are
    // listed although nothing is registered for them.
    EXPECT_EQ(audit.declared, (std::vector<std::string>{"bezel", "hd", "speed"}));
    EXPECT_EQ(audit.undeclared, (std::vector<std::string>{"orphan"})); // "quiet" has only a savestate callback
    // Errors follow the order of the roots: the unreadable manifest under the first, then the root
    // that does not exist. The size is asserted because the lines below index into the list.
    // Searching backwards from position 0 makes rfind a test for the beginning of the text.
    ASSERT_EQ(audit.errors.size(), 2u);
    // The reader's own text begins with the path too.
    EXPECT_EQ(audit.errors[0].rfind(broken.string() + ": " + broken.string() + ": ", 0), 0u) << audit.errors[0];
    EXPECT_EQ(audit.errors[1], (dir / "missing").string() + ": not a directory");

    // A missing root is reported as an error and not thrown, so the other roots of a longer list
    // would still be audited.
    const ModPluginAudit none = mod_audit_registered_plugins({dir / "missing"});
    EXPECT_EQ(none.manifests, 0u);
    EXPECT_EQ(none.errors, (std::vector<std::string>{(dir / "missing").string() + ": not a directory"}));
}

} // namespace

// Each refusal says why, naming the id and the rule it broke; a registration that takes effect clears it.
TEST_F(ModPluginRegistry, ARefusalSaysWhy)
{
    // Each registration here occupies a place that a case below tries to take again. All of them
    // must succeed, or the later refusals would have another cause.
    ASSERT_TRUE(mod_register_activation_plugin("taken", on_call));
    ASSERT_TRUE(mod_register_guest_function_plugin("owner", 0x0F000010, entry_hook));
    ASSERT_TRUE(mod_register_instruction_plugin("hooks", 0x80010000, 0, entry_hook));
    ASSERT_TRUE(mod_register_function_entry_plugin("hooks", 0x80020000, entry_hook));
    ASSERT_TRUE(mod_register_builtin_resolver("res", [](auto &, auto &, auto &, auto &, auto &) { return true; }));
    const ModPrepareCallback prepare = [](const ModPrepareContext &, std::map<std::string, fs::path> &,
                                          std::string &) { return true; };
    ASSERT_TRUE(mod_register_media_preparer("refusal.prep", prepare, prepare));
    EXPECT_EQ(mod_plugin_refusal(), "");

    // The attempt is a bare function pointer, so its lambda cannot capture anything from the test
    // and has to build what it needs itself.
    struct Case {
        const char *what;
        bool (*refused)();
        const char *reason;
    };
    // Messages show the address as the caller wrote it: the guest function is owned at 0x0F000010,
    // but the refusal names 0x8F000010. The control byte in the malformed id is printed as '?', so
    // an id cannot put raw control bytes into the message.
    const Case cases[] = {
        {"malformed id", [] { return mod_register_vblank_plugin("Bad\x01Id", on_call); },
         "plugin id \"Bad?Id\": not a valid id (1 to 96 bytes of a-z, 0-9, '-', '.', '_', not beginning or ending "
         "with '.')"},
        {"no callback", [] { return mod_register_vblank_plugin("fresh", nullptr); }, "plugin \"fresh\": no callback"},
        {"duplicate callback", [] { return mod_register_activation_plugin("taken", on_second_call); },
         "plugin \"taken\": already has an activation callback"},
        {"guest function taken", [] { return mod_register_guest_function_plugin("other", 0x8F000010, entry_hook); },
         "plugin \"other\": guest function 0x8F000010 is taken by \"owner\""},
        {"guest function outside", [] { return mod_register_guest_function_plugin("other", 0x80010000, entry_hook); },
         "plugin \"other\": guest function address 0x80010000 is not a word in 0x0F000000..0x0FFFFFFF"},
        {"instruction outside RAM", [] { return mod_register_instruction_plugin("hooks", 0x80800000, 0, entry_hook); },
         "plugin \"hooks\": instruction address 0x80800000 is not a word of main RAM"},
        {"duplicate instruction", [] { return mod_register_instruction_plugin("hooks", 0xA0010000, 0, entry_hook); },
         "plugin \"hooks\": already hooks the instruction at 0xA0010000"},
        {"duplicate entry hook", [] { return mod_register_function_filter_plugin("hooks", 0x00020000, filter_hook); },
         "plugin \"hooks\": already hooks the function at 0x00020000"},
        {"duplicate resolver",
         [] { return mod_register_builtin_resolver("res", [](auto &, auto &, auto &, auto &, auto &) { return true; }); },
         "built-in resolver \"res\" is already registered"},
        {"duplicate preparer",
         [] {
             // The preparer from the outer scope cannot be used without a capture, so the case
             // makes its own copy. Its content does not matter, because the id is already taken.
             const ModPrepareCallback p = [](const ModPrepareContext &, std::map<std::string, fs::path> &,
                                             std::string &) { return true; };
             return mod_register_media_preparer("refusal.prep", p, p);
         },
         "media preparer \"refusal.prep\" is already registered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.refused());
        // Every refusal replaces the text of the one before it, so a case that failed to set its
        // own reason would show the previous one here.
        EXPECT_EQ(mod_plugin_refusal(), c.reason);
    }
    // "fresh" was refused earlier for lack of a callback. That must not reserve the id, so the
    // same registration now succeeds and empties the reason.
    ASSERT_TRUE(mod_register_vblank_plugin("fresh", on_call));
    EXPECT_EQ(mod_plugin_refusal(), "");

    // The C entry points say a refusal on standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_register_activation_plugin("taken", on_call), 0);
    // The C callers get only a 0 back, so the reason goes out as one line: a fixed prefix, the
    // same text that mod_plugin_refusal gives, and a line break. Reading the captured text also
    // ends the capture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmorath: mod plugin not registered: plugin \"taken\": already has an activation callback\n");
}
