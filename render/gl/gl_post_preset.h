// gl_post_preset: the "pfx 1" post-effect preset format. A preset names a chain of full-screen
// shader passes (what each reads, its output size and format, how the last one meets the window);
// the built-in bloom and FXAA effects are presets of the same format. This module parses text and
// files into a PfxChain and holds the built-in shader bodies; it touches no GL state. Private to
// render/gl (gl_post.cpp runs the chains).
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kPfxMaxPasses = 16;
constexpr int32_t kPfxMaxInputs = 4;
constexpr int32_t kPfxMaxUniforms = 8;
constexpr int32_t kPfxNameSize = 32;
constexpr int64_t kPfxMaxFileBytes = 1048576; // exactly 1 MiB is still read
constexpr int32_t kPfxMaxPath = 1023;         // longer paths are refused, never cut

// Input sources besides an earlier pass's index.
constexpr int32_t kPfxSource = -1;     // the presented picture at full size
constexpr int32_t kPfxMask = -2;       // the mask of pixels 3D and additive primitives drew
constexpr int32_t kPfxSourceDown = -3; // the picture already reduced to the pass's size

struct PfxInput {
    char sampler[kPfxNameSize];
    int32_t source;
};

struct PfxUniform {
    char name[kPfxNameSize];
    int32_t n; // 1..4 values; 0 or less: not set at draw time
    float values[4];
};

struct PfxPass {
    char name[kPfxNameSize];
    char *shader;      // GLSL fragment body (malloc'd, freed with the chain)
    float scale;       // output size relative to the target, (0, 4]; 1 for the last pass
    int32_t format;    // 0 rgba8, 1 rgba16f
    int32_t filter;    // 0 linear, 1 nearest (how later passes sample the output)
    int32_t generated; // 0 run on generated frames too, 1 reuse the last real frame's output
    int32_t blend;     // 0 replace, 1 screen (last pass only)
    int32_t input_count, uniform_count;
    PfxInput inputs[kPfxMaxInputs];
    PfxUniform uniforms[kPfxMaxUniforms];
};

struct PfxChain {
    char name[kPfxNameSize]; // preset name or path, cut to 31 characters (display only)
    int32_t count;
    int32_t needs_mask;
    PfxPass passes[kPfxMaxPasses];
};

// Turns a shader argument into a malloc'd GLSL text, or returns null with err set.
using PfxLoader = char *(*)(const char *arg, const void *data, std::string &err);

// Parses NUL-terminated preset text into chain (cleared first). A null loader allows no shader at
// all. False with the message in err and an empty chain on failure.
bool pfx_chain_parse(const char *text, const char *name, PfxLoader loader, const void *loader_data, PfxChain *chain,
                     std::string &err);
// The built-in preset "bloom", "fxaa" or "fxaa_hq".
bool pfx_chain_builtin(const char *preset, PfxChain *chain, std::string &err);
// The preset text of a built-in preset, or null.
const char *pfx_builtin_preset_text(const char *preset);
// Loader of built-in presets: "builtin:<name>" only.
char *pfx_builtin_only(const char *arg, const void *data, std::string &err);
// Static text of the built-in shader "fxaa", "bloom_bright", "blur" or "bloom_composite", or null.
const char *pfx_builtin_shader(const char *name);
// Reads and parses a preset file; shader files are read from beside it (a shader argument that is
// absolute, contains "..", or makes a path over 1,023 characters is refused).
bool pfx_chain_load_file(const char *path, PfxChain *chain, std::string &err);
// A whole file of at most 1 MiB as malloc'd NUL-terminated text; null with err set.
char *pfx_read_file(const char *path, std::string &err);
// Frees the shader texts and empties the chain (null allowed).
void pfx_chain_free(PfxChain *chain);
// Overrides the uniform called name in every pass that declares it (n <= 0 unsets it); returns how
// many entries changed.
int32_t pfx_chain_set_uniform(PfxChain *chain, const char *name, int32_t n, const float *values);
