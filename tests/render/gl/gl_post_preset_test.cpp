// The "pfx 1" preset parser: a table of valid and invalid presets with the exact messages and
// limits (16 passes, 4 inputs, 8 uniforms, 1 MiB files), the built-in presets, file presets with
// their shader files beside them, and the refusal of shader paths that are absolute, leave the
// preset's folder or are too long (never cut into another file's name). No GL needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "render/gl/gl_post_preset.h"

namespace {

namespace fs = std::filesystem;

// A loader that hands back the argument as the shader text (so tests see what was asked for).
char *echo_loader(const char *arg, const void *, std::string &)
{
    // The copy is malloc'd with one extra byte for the terminator. err stays untouched, so a
    // message seen with this loader comes from the parser itself.
    char *t = static_cast<char *>(std::malloc(std::strlen(arg) + 1));
    std::strcpy(t, arg);
    return t;
}

// A loader reports failure by returning null with its reason in err. The argument is part of the
// message, so a test can tell which shader was asked for when parsing stopped.
char *refusing_loader(const char *arg, const void *, std::string &err)
{
    err = std::string("no such shader ") + arg;
    return nullptr;
}

std::string passes(int n)
{
    std::string s = "pfx 1\n";
    for (int i = 0; i < n; i++)
        s += "pass p" + std::to_string(i) + "\nshader a\n";
    return s;
}

std::string pass_with(const std::string &lines) { return "pfx 1\npass a\nshader x\n" + lines; }

// One row of the table: what labels a failed check, text is the whole preset, and message is
// compared in full, line number included.
struct Bad {
    const char *what;
    std::string text;
    std::string message;
};

TEST(PfxParse, InvalidPresetsFailWithTheExactMessage)
{
    const Bad cases[] = {
        {"empty text", "", "line 0: empty preset"},
        {"comment-only, three lines", "# a\n\n   # c\n", "line 3: empty preset"},
        {"wrong version", "pfx 2\npass a\nshader x\n", "line 1: expected 'pfx 1' first"},
        {"header not first", "\npass a\n", "line 2: expected 'pfx 1' first"},
        {"header only", "pfx 1\n", "line 1: no passes"},
        {"directive outside a pass", "pfx 1\nscale 2\n", "line 2: 'scale' outside a pass"},
        {"17 passes", passes(17), "line 34: more than 16 passes"},
        {"pass without a name", "pfx 1\npass\n", "line 2: pass needs a name"},
        {"pass name with comment only", "pfx 1\npass #x\n", "line 2: pass needs a name"},
        {"duplicate pass", "pfx 1\npass a\nshader x\npass a\n", "line 4: duplicate pass 'a'"},
        {"shader without argument", "pfx 1\npass a\nshader\n", "line 3: shader needs an argument"},
        {"input with one word", pass_with("input u_tex\n"), "line 4: input <sampler> <source>"},
        {"fifth input",
         pass_with("input a source\ninput b source\ninput c mask\ninput d source_down\ninput e source\n"),
         "line 8: more than 4 inputs"},
        {"previous in the first pass", pass_with("input t previous\n"), "line 4: the first pass has no previous"},
        {"unknown input", pass_with("input t nowhere\n"),
         "line 4: unknown input 'nowhere' (source, mask, previous or an earlier pass)"},
        {"own name as input", pass_with("input t a\n"),
         "line 4: unknown input 'a' (source, mask, previous or an earlier pass)"},
        {"later pass as input", "pfx 1\npass a\nshader x\ninput t b\npass b\nshader y\n",
         "line 4: unknown input 'b' (source, mask, previous or an earlier pass)"},
        {"scale 4.01", pass_with("scale 4.01\n"), "line 4: scale must be in (0, 4]"},
        {"scale 0", pass_with("scale 0\n"), "line 4: scale must be in (0, 4]"},
        {"scale negative", pass_with("scale -1\n"), "line 4: scale must be in (0, 4]"},
        {"scale not a number", pass_with("scale big\n"), "line 4: scale must be in (0, 4]"},
        {"scale missing", pass_with("scale\n"), "line 4: scale must be in (0, 4]"},
        {"bad format", pass_with("format rgb565\n"), "line 4: format must be rgba8 or rgba16f"},
        {"bad filter", pass_with("filter cubic\n"), "line 4: filter must be linear or nearest"},
        {"bad blend", pass_with("blend add\n"), "line 4: blend must be replace or screen"},
        {"bad generated", pass_with("generated skip\n"), "line 4: generated must be reuse or run"},
        {"keyword is case-sensitive", pass_with("format RGBA8\n"), "line 4: format must be rgba8 or rgba16f"},
        {"ninth uniform",
         pass_with("uniform a 1\nuniform b 1\nuniform c 1\nuniform d 1\nuniform e 1\nuniform f 1\nuniform g 1\n"
                   "uniform h 1\nuniform i 1\n"),
         "line 12: more than 8 uniforms"},
        {"uniform without name", pass_with("uniform\n"), "line 4: uniform needs a name"},
        {"uniform without value", pass_with("uniform u_k\n"), "line 4: uniform 'u_k' needs 1..4 values"},
        {"uniform value 1x", pass_with("uniform u_k 1 1x\n"), "line 4: bad number '1x'"},
        {"uniform value hex", pass_with("uniform u_k 0x10\n"), "line 4: bad number '0x10'"},
        {"unknown directive", pass_with("Scale 2\n"), "line 4: unknown directive 'Scale'"},
        {"pass without shader", "pfx 1\npass a\nshader x\npass b\nscale 2\n", "pass 'b' has no shader"},
        {"two blending passes name the first",
         "pfx 1\npass a\nshader x\nblend screen\npass b\nshader y\nblend screen\n",
         "pass 'a': only the last pass may blend"},
    };
    for (const Bad &c : cases) {
        // A new chain for each row keeps one row's result out of the next.
        PfxChain chain{};
        std::string err;
        EXPECT_FALSE(pfx_chain_parse(c.text.c_str(), "t", echo_loader, nullptr, &chain, err)) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(chain.count, 0) << c.what << ": a failure leaves an empty chain";
        // Freeing after a failed parse is part of the contract, so callers need no separate path
        // for errors.
        pfx_chain_free(&chain);
    }
}

TEST(PfxParse, LoaderMessageIsPassedUnchangedAndTheChainIsEmptied)
{
    PfxChain chain{};
    std::string err;
    EXPECT_FALSE(pfx_chain_parse("pfx 1\npass a\nshader one\npass b\nshader two\n", "t", refusing_loader, nullptr,
                                 &chain, err));
    // The message names "one" and not "two", so the first refusal ends the parse. It also has no
    // "line N:" in front, unlike the parser's own messages.
    EXPECT_EQ(err, "no such shader one");
    EXPECT_EQ(chain.count, 0);
}

TEST(PfxParse, ValidPresetKeepsEveryFieldAndTheLastPassRules)
{
    // The text mixes a CRLF line end, a tab, doubled spaces, trailing comments and blank lines
    // with values the parser changes or cuts. Several checks below depend on such details, so edit
    // a line only together with its check.
    const char *text = "pfx 1 # version comment\r\n"
                       "# comment line\n"
                       "\n"
                       "pass first   # trailing comment\n"
                       "\tshader  a.glsl\n"
                       "input u_tex source\n"
                       "input u_mask mask\n"
                       "input u_small source_down\n"
                       "scale 2x\n"
                       "format rgba16f\n"
                       "filter nearest\n"
                       "generated reuse\n"
                       "uniform u_four 1 2 3 4 5\n"
                       "uniform u_four 9\n"
                       "uniform u_e -1.5e1\n"
                       "pass last\n"
                       "shader b.glsl\n"
                       "input u_prev previous\n"
                       "input u_first first\n"
                       "scale 4\n"
                       "generated reuse\n"
                       "blend screen\n";
    PfxChain chain{};
    std::string err;
    ASSERT_TRUE(pfx_chain_parse(text, "my preset", echo_loader, nullptr, &chain, err)) << err;
    ASSERT_EQ(chain.count, 2);
    EXPECT_STREQ(chain.name, "my preset");
    // Set because the first pass reads "mask"; the presets without a mask input further down
    // expect 0.
    EXPECT_EQ(chain.needs_mask, 1);
    const PfxPass &a = chain.passes[0];
    EXPECT_STREQ(a.name, "first");
    EXPECT_STREQ(a.shader, "a.glsl");
    // The preset says "2x": scale takes the leading number and ignores the rest, while a uniform
    // value such as "1x" is an error in the table above.
    EXPECT_FLOAT_EQ(a.scale, 2.0f);
    EXPECT_EQ(a.format, 1);
    EXPECT_EQ(a.filter, 1);
    EXPECT_EQ(a.generated, 1);
    EXPECT_EQ(a.blend, 0);
    ASSERT_EQ(a.input_count, 3);
    EXPECT_EQ(a.inputs[0].source, kPfxSource);
    EXPECT_EQ(a.inputs[1].source, kPfxMask);
    EXPECT_EQ(a.inputs[2].source, kPfxSourceDown);
    EXPECT_STREQ(a.inputs[2].sampler, "u_small");
    // The entries are u_four, u_four and u_e in file order, which is why u_e is found at index 2
    // below.
    ASSERT_EQ(a.uniform_count, 3) << "a repeated uniform name keeps every entry";
    // The line gives five values, 1 to 5. The fifth is dropped without an error.
    EXPECT_EQ(a.uniforms[0].n, 4) << "reading stops after the fourth value";
    EXPECT_FLOAT_EQ(a.uniforms[0].values[3], 4.0f);
    EXPECT_EQ(a.uniforms[1].n, 1);
    // Exponents are accepted, so -1.5e1 reads as -15, although hexadecimal is refused.
    EXPECT_FLOAT_EQ(a.uniforms[2].values[0], -15.0f);
    const PfxPass &b = chain.passes[1];
    // An input that reads another pass stores that pass's index. "previous" and "first" both mean
    // pass 0 here, so the two inputs get the same source.
    EXPECT_EQ(b.inputs[0].source, 0);
    EXPECT_EQ(b.inputs[1].source, 0);
    // The preset asks for scale 4 and "generated reuse" in this pass. Both are accepted as valid
    // and then overridden because the pass is last, so neither is an error.
    EXPECT_FLOAT_EQ(b.scale, 1.0f) << "the last pass is always full size";
    EXPECT_EQ(b.generated, 0) << "the last pass always runs";
    EXPECT_EQ(b.blend, 1);

    const float v[5] = {7, 8, 9, 10, 11};
    // The result is the number of entries changed: u_four occurs twice, so 2. Five values are
    // offered and four kept, and the second entry grows from one value to four, ending with v[3] =
    // 10.
    EXPECT_EQ(pfx_chain_set_uniform(&chain, "u_four", 5, v), 2);
    EXPECT_EQ(chain.passes[0].uniforms[0].n, 4);
    EXPECT_EQ(chain.passes[0].uniforms[1].n, 4);
    EXPECT_FLOAT_EQ(chain.passes[0].uniforms[1].values[3], 10.0f);
    // A count of 0 goes with a null pointer. The entry stays in the pass and counts as changed,
    // but now holds no values.
    EXPECT_EQ(pfx_chain_set_uniform(&chain, "u_e", 0, nullptr), 1);
    EXPECT_EQ(chain.passes[0].uniforms[2].n, 0);
    EXPECT_EQ(pfx_chain_set_uniform(&chain, "absent", 1, v), 0);
    pfx_chain_free(&chain);
    EXPECT_EQ(pfx_chain_set_uniform(&chain, "u_four", 1, v), 0) << "an empty chain changes nothing";
    // Freeing a null chain is allowed and does nothing.
    pfx_chain_free(nullptr);
}

TEST(PfxParse, LimitsAreAcceptedExactly)
{
    PfxChain chain{};
    std::string err;
    EXPECT_TRUE(pfx_chain_parse(passes(16).c_str(), "t", echo_loader, nullptr, &chain, err)) << err;
    EXPECT_EQ(chain.count, 16);
    // The chain still holds the sixteen passes from the parse above, with no free between, so this
    // also checks that a new parse replaces old contents. Pass z is there so that pass a is not
    // the last one; otherwise its scale of 4 would be forced to 1.
    EXPECT_TRUE(pfx_chain_parse(pass_with("input a source\ninput b source\ninput c mask\ninput d source\n"
                                          "uniform a 1\nuniform b 1\nuniform c 1\nuniform d 1\nuniform e 1\n"
                                          "uniform f 1\nuniform g 1\nuniform h 1\nscale 4\npass z\nshader q\n")
                                    .c_str(),
                                "t", echo_loader, nullptr, &chain, err))
        << err;
    EXPECT_EQ(chain.passes[0].input_count, 4);
    EXPECT_EQ(chain.passes[0].uniform_count, 8);
    EXPECT_FLOAT_EQ(chain.passes[0].scale, 4.0f);
    pfx_chain_free(&chain);
}

TEST(PfxParse, LongWordsAreCutNotRejected)
{
    const std::string long_name(40, 'n');
    PfxChain chain{};
    std::string err;
    ASSERT_TRUE(pfx_chain_parse(("pfx 1\npass " + long_name + "\nshader x\n").c_str(), "t", echo_loader, nullptr,
                                &chain, err))
        << err;
    // Of the 40 characters, 31 are kept.
    EXPECT_EQ(std::string(chain.passes[0].name), std::string(31, 'n'));
    // Two names equal in their first 31 characters are the same name.
    EXPECT_FALSE(pfx_chain_parse(("pfx 1\npass " + long_name + "a\nshader x\npass " + long_name + "b\n").c_str(), "t",
                                 echo_loader, nullptr, &chain, err));
    // The names differ only in their 41st character, after the cut, so they collide. The message
    // shows the cut name, not the one written in the preset.
    EXPECT_EQ(err, "line 4: duplicate pass '" + std::string(31, 'n') + "'");
}

TEST(PfxBuiltin, PresetsHaveTheDocumentedPasses)
{
    PfxChain chain{};
    std::string err;
    ASSERT_TRUE(pfx_chain_builtin("bloom", &chain, err)) << err;
    ASSERT_EQ(chain.count, 8);
    EXPECT_EQ(chain.needs_mask, 1);
    const char *names[8] = {"bright", "h1", "v1", "h2", "v2", "h3", "v3", "composite"};
    // Blur directions for passes 1 to 6: horizontal then vertical, with the step growing from 1 to
    // 3. Pass i uses row i - 1, so h2 at i = 3 takes {2, 0}.
    const float dirs[6][2] = {{1, 0}, {0, 1}, {2, 0}, {0, 2}, {3, 0}, {0, 3}};
    for (int i = 0; i < 8; i++) {
        const PfxPass &p = chain.passes[i];
        EXPECT_STREQ(p.name, names[i]);
        // The first seven passes share one set of properties: quarter scale, rgba16f and reuse on
        // generated frames. The composite differs in each of them, since it is the last pass, and
        // it alone blends.
        EXPECT_FLOAT_EQ(p.scale, i < 7 ? 0.25f : 1.0f) << names[i];
        EXPECT_EQ(p.format, i < 7 ? 1 : 0) << names[i];
        EXPECT_EQ(p.generated, i < 7 ? 1 : 0) << names[i];
        EXPECT_EQ(p.blend, i < 7 ? 0 : 1) << names[i];
        if (i >= 1 && i <= 6) {
            EXPECT_STREQ(p.shader, pfx_builtin_shader("blur"));
            // The blurs form a chain in which each reads the pass just before it, starting with h1
            // reading "bright" at index 0.
            EXPECT_EQ(p.inputs[0].source, i - 1);
            EXPECT_FLOAT_EQ(p.uniforms[0].values[0], dirs[i - 1][0]);
            EXPECT_FLOAT_EQ(p.uniforms[0].values[1], dirs[i - 1][1]);
        }
    }
    EXPECT_EQ(chain.passes[0].inputs[0].source, kPfxSourceDown);
    EXPECT_EQ(chain.passes[0].inputs[1].source, kPfxMask);
    EXPECT_FLOAT_EQ(chain.passes[0].uniforms[0].values[0], 0.55f);
    EXPECT_EQ(chain.passes[7].inputs[1].source, kPfxMask);
    EXPECT_FLOAT_EQ(chain.passes[7].uniforms[0].values[0], 1.0f);

    for (const char *fx : {"fxaa", "fxaa_hq"}) {
        ASSERT_TRUE(pfx_chain_builtin(fx, &chain, err)) << err;
        ASSERT_EQ(chain.count, 1);
        // On the first round the chain still held bloom, which needs the mask, so the flag has to
        // be reset by the new preset.
        EXPECT_EQ(chain.needs_mask, 0);
        EXPECT_STREQ(chain.passes[0].uniforms[0].name, "u_quality");
        // The two presets are told apart here by this one value: 0 for fxaa and 1 for fxaa_hq.
        EXPECT_FLOAT_EQ(chain.passes[0].uniforms[0].values[0], std::strcmp(fx, "fxaa") == 0 ? 0.0f : 1.0f);
    }
    EXPECT_FALSE(pfx_chain_builtin("sharpen", &chain, err));
    EXPECT_EQ(err, "unknown preset 'sharpen'");
    // The chain held fxaa_hq before this call, so an unknown name empties a filled chain instead
    // of leaving the old preset in place.
    EXPECT_EQ(chain.count, 0);
    // Built-in presets may use built-in shaders only.
    EXPECT_FALSE(pfx_chain_parse("pfx 1\npass a\nshader /etc/passwd\n", "t", pfx_builtin_only, nullptr, &chain, err));
    EXPECT_EQ(pfx_builtin_shader("nope"), nullptr);
    pfx_chain_free(&chain);
}

// A folder of its own for each test, removed with its contents when the object goes out of scope,
// also when an ASSERT leaves the test early.
struct TempDir {
    fs::path root;
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/pfx_test_XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(root); }
    void write(const fs::path &rel, const std::string &text) const
    {
        fs::create_directories((root / rel).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before a test loads it. Binary mode keeps the byte count exact, which
        // the size limit test relies on.
        std::ofstream(root / rel, std::ios::binary) << text;
    }
};

TEST(PfxFile, ShadersAreReadFromBesideThePreset)
{
    TempDir d;
    d.write("p/blur.glsl", "void main() { o = vec4(1.0); }\n");
    d.write("p/x.pfx", "pfx 1\npass a\nshader blur.glsl\npass b\nshader builtin:blur\ninput u_tex previous\n");
    PfxChain chain{};
    std::string err;
    const std::string path = (d.root / "p/x.pfx").string();
    ASSERT_TRUE(pfx_chain_load_file(path.c_str(), &chain, err)) << err;
    // The file's text arrives unchanged, final newline included.
    EXPECT_STREQ(chain.passes[0].shader, "void main() { o = vec4(1.0); }\n");
    EXPECT_STREQ(chain.passes[1].shader, pfx_builtin_shader("blur"));
    pfx_chain_free(&chain);

    // A preset without a folder part reads its shaders from the working directory.
    const fs::path old = fs::current_path();
    fs::current_path(d.root / "p");
    // EXPECT and not ASSERT, because a failure must not skip the next line: the working directory
    // belongs to the whole process, and this one is deleted at the end of the test.
    EXPECT_TRUE(pfx_chain_load_file("x.pfx", &chain, err)) << err;
    fs::current_path(old);
    pfx_chain_free(&chain);
}

TEST(PfxFile, ShaderPathsOutsideThePresetFolderOrTooLongAreRefused)
{
    TempDir d;
    // The file really exists at the place the refused paths lead to, so a refusal comes from the
    // path rule and not from a failed open.
    d.write("secret.glsl", "void main() {}\n");
    d.write("p/ok.glsl", "void main() {}\n");
    const std::string abs = (d.root / "secret.glsl").string();
    struct Row {
        const char *what;
        std::string arg;
        std::string message;
    } rows[] = {
        {"absolute", abs, "absolute shader path refused (shaders are read from beside the preset): '" + abs + "'"},
        {"parent", "../secret.glsl",
         "shader path with '..' refused (shaders are read from beside the preset): '../secret.glsl'"},
        {"parent inside", "sub/../../secret.glsl",
         "shader path with '..' refused (shaders are read from beside the preset): 'sub/../../secret.glsl'"},
    };
    PfxChain chain{};
    std::string err;
    for (const Row &r : rows) {
        // Each row overwrites the same preset, so only the shader argument changes between rounds.
        d.write("p/x.pfx", "pfx 1\npass a\nshader " + r.arg + "\n");
        EXPECT_FALSE(pfx_chain_load_file((d.root / "p/x.pfx").c_str(), &chain, err)) << r.what;
        EXPECT_EQ(err, r.message) << r.what;
        EXPECT_EQ(chain.count, 0);
    }
    // Too long once joined to the folder: refused, never cut (which could name another file).
    const std::string deep = std::string(200, 'd');
    // The lengths are chosen so that only the shader path is too long. The root has 20 characters
    // and the four folders add 804 with their slashes. The preset path is then 830 characters,
    // which is allowed, while the joined shader path is 20 + 804 + 1 + 200 = 1025, over the limit
    // of 1023. Each name stays under the usual 255 characters for one path component.
    const fs::path rel = fs::path(deep) / deep / deep / deep / "x.pfx";
    d.write(rel, "pfx 1\npass a\nshader " + std::string(200, 'b') + "\n");
    const std::string deep_path = (d.root / rel).string();
    EXPECT_FALSE(pfx_chain_load_file(deep_path.c_str(), &chain, err));
    // rfind with position 0 can only match at the start, so this is a prefix check; the rest of
    // the message is left open.
    EXPECT_EQ(err.rfind("shader path over 1023 characters refused: 'bbb", 0), 0u) << err;
    // A preset path over 1,023 characters is refused before anything is opened.
    const std::string over(1024, 'x');
    EXPECT_FALSE(pfx_chain_load_file(over.c_str(), &chain, err));
    EXPECT_EQ(err, "preset path is too long (over 1023 characters)");
    const std::string ok_path = (d.root / "p/y.pfx").string();
    d.write("p/y.pfx", "pfx 1\npass a\nshader ok.glsl\n");
    // The chain and err have been through several refusals by now, and a normal preset must still
    // load into them.
    EXPECT_TRUE(pfx_chain_load_file(ok_path.c_str(), &chain, err)) << err;
    pfx_chain_free(&chain);
}

TEST(PfxFile, OneMebibyteIsReadAndOneByteMoreIsTooLarge)
{
    TempDir d;
    // The text ends in "#", so the padding that follows belongs to a comment and the preset stays
    // valid at full size.
    std::string body = "pfx 1\npass a\nshader builtin:fxaa\ninput u_tex source\n#";
    // Fills up to 1048575 bytes, leaving one for the newline that brings the file to exactly 1
    // MiB.
    body.resize(1048576 - 1, 'c');
    body += '\n';
    ASSERT_EQ(body.size(), 1048576u);
    d.write("exact.pfx", body);
    // The extra byte is itself an empty comment, so this text would parse as well; only its size
    // can be the reason for the refusal.
    d.write("over.pfx", body + "#");
    PfxChain chain{};
    std::string err;
    const std::string exact = (d.root / "exact.pfx").string(), over = (d.root / "over.pfx").string();
    EXPECT_TRUE(pfx_chain_load_file(exact.c_str(), &chain, err)) << err;
    EXPECT_FALSE(pfx_chain_load_file(over.c_str(), &chain, err));
    EXPECT_EQ(err, "'" + over + "' too large");
    const std::string missing = (d.root / "missing.pfx").string();
    EXPECT_FALSE(pfx_chain_load_file(missing.c_str(), &chain, err));
    EXPECT_EQ(err, "cannot open '" + missing + "'");
    pfx_chain_free(&chain);
}

} // namespace
