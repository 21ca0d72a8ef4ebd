// Post-effect preset files ("pfx 1"): the input is the preset, read from a folder that holds two
// shader files beside it (one in a subfolder) and one outside it. A loaded chain keeps every limit
// of the format (passes, inputs, uniforms, scale, blend on the last pass only, inputs naming the
// picture, the mask or an earlier pass) and its shaders are built-in texts or files from beside the
// preset, never the one outside; a refused preset leaves an empty chain and says why.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "render/gl/gl_post_preset.h"

namespace {

const char kBeside[] = "uniform float u_k;\nvoid main() { o = texture(u_tex, v_uv) * u_k; }\n";
const char kNested[] = "void main() { o = vec4(1.0); }\n";
const char kOutside[] = "OUTSIDE THE PRESET FOLDER\n";

bool is_builtin_text(const char *text)
{
    for (const char *name : {"fxaa", "bloom_bright", "blur", "bloom_composite"})
        if (std::strcmp(text, pfx_builtin_shader(name)) == 0)
            return true;
    return false;
}

bool name_ok(const char *name) { return std::memchr(name, 0, kPfxNameSize) != nullptr; }

} // namespace

static int one_input(const uint8_t *data, size_t size)
{
    static const std::string preset = [] {
        const auto put = [](const char *name, const char *text) {
            fuzz::write_scratch(name, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
        };
        std::filesystem::create_directories(fuzz::scratch_dir() / "pfx" / "sub");
        put("outside.glsl", kOutside);
        put("pfx/a.glsl", kBeside);
        put("pfx/sub/b.glsl", kNested);
        return (fuzz::scratch_dir() / "pfx" / "preset.pfx").string();
    }();
    fuzz::write_scratch("pfx/preset.pfx", data, size);

    static PfxChain chain; // 16 passes of inputs and uniforms: too large for the stack under ASan
    std::string err;
    if (!pfx_chain_load_file(preset.c_str(), &chain, err)) {
        fuzz::require(!err.empty(), "a refusal says why");
        fuzz::require(chain.count == 0, "a refused preset leaves no pass");
        for (const PfxPass &ps : chain.passes)
            fuzz::require(ps.shader == nullptr, "a refused preset keeps no shader");
        return 0;
    }
    fuzz::accepted();
    fuzz::require(chain.count >= 1 && chain.count <= kPfxMaxPasses, "1..16 passes");
    fuzz::require(name_ok(chain.name), "the chain's name is cut to its field");
    // The preset may name itself as a shader; a NUL byte ends the text it reads.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    bool mask = false;
    for (int32_t i = 0; i < chain.count; ++i) {
        const PfxPass &ps = chain.passes[i];
        const bool last = i + 1 == chain.count;
        fuzz::require(name_ok(ps.name) && ps.name[0] != 0, "a pass has a name");
        for (int32_t j = 0; j < i; ++j)
            fuzz::require(std::strcmp(chain.passes[j].name, ps.name) != 0, "pass names are distinct");
        fuzz::require(ps.shader != nullptr, "every pass has a shader");
        fuzz::require(is_builtin_text(ps.shader) || std::strcmp(ps.shader, kBeside) == 0 ||
                          std::strcmp(ps.shader, kNested) == 0 || text == ps.shader,
                      "a shader is built in or read from beside the preset");
        fuzz::require(ps.scale > 0.0f && ps.scale <= 4.0f, "scale in (0, 4]");
        fuzz::require(!last || (ps.scale == 1.0f && ps.generated == 0), "the last pass is full size and always runs");
        fuzz::require(ps.blend == 0 || (ps.blend == 1 && last), "only the last pass blends");
        fuzz::require((ps.format | ps.filter | ps.generated) >= 0 && ps.format <= 1 && ps.filter <= 1 &&
                          ps.generated <= 1,
                      "keywords hold 0 or 1");
        fuzz::require(ps.input_count >= 0 && ps.input_count <= kPfxMaxInputs, "at most 4 inputs");
        for (int32_t k = 0; k < ps.input_count; ++k) {
            const int32_t src = ps.inputs[k].source;
            fuzz::require(src == kPfxSource || src == kPfxMask || src == kPfxSourceDown || (src >= 0 && src < i),
                          "an input is the picture, the mask or an earlier pass");
            fuzz::require(name_ok(ps.inputs[k].sampler) && ps.inputs[k].sampler[0] != 0, "an input names its sampler");
            mask = mask || src == kPfxMask;
        }
        fuzz::require(ps.uniform_count >= 0 && ps.uniform_count <= kPfxMaxUniforms, "at most 8 uniforms");
        for (int32_t k = 0; k < ps.uniform_count; ++k)
            fuzz::require(ps.uniforms[k].n >= 1 && ps.uniforms[k].n <= 4 && name_ok(ps.uniforms[k].name),
                          "a uniform has 1..4 values");
    }
    fuzz::require(chain.needs_mask == (mask ? 1 : 0), "the chain asks for the mask exactly when a pass reads it");

    // A uniform set from outside reaches every pass that declares it, and only those.
    if (chain.passes[0].uniform_count > 0) {
        char name[kPfxNameSize];
        std::memcpy(name, chain.passes[0].uniforms[0].name, sizeof name);
        int32_t declared = 0;
        for (int32_t i = 0; i < chain.count; ++i)
            for (int32_t k = 0; k < chain.passes[i].uniform_count; ++k)
                declared += std::strcmp(chain.passes[i].uniforms[k].name, name) == 0;
        const float v[4] = {0.5f, 1.0f, 1.5f, 2.0f};
        fuzz::require(pfx_chain_set_uniform(&chain, name, 4, v) == declared, "a uniform reaches its passes");
    }
    pfx_chain_free(&chain);
    fuzz::require(chain.count == 0, "a freed chain is empty");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::run_input(one_input, data, size);
}
