// gl_post_preset: parser of the "pfx 1" post-effect preset format, the built-in presets and shader
// bodies, and the preset file loader. No GL; no state of its own (the caller owns every chain).
#include "render/gl/gl_post_preset.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Built-in shader bodies (the runner prepends the version, v_uv, o, u_rcp, u_size, u_org and
// the input samplers) ----

const char kFxaaFs[] = R"(uniform float u_quality;
float fx_luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
vec3 fx_tap(vec2 uv) { return textureLod(u_tex, uv, 0.0).rgb; }
float fx_l(vec2 uv) { return fx_luma(fx_tap(uv)); }
void main()
{
    vec2 uv = v_uv;
    vec2 px = u_rcp;
    vec3 cm = fx_tap(uv);
    float m = fx_luma(cm);
    float n = fx_l(uv + vec2(0.0, px.y));
    float s = fx_l(uv - vec2(0.0, px.y));
    float e = fx_l(uv + vec2(px.x, 0.0));
    float w = fx_l(uv - vec2(px.x, 0.0));
    float hi = max(m, max(max(n, s), max(e, w)));
    float lo = min(m, min(min(n, s), min(e, w)));
    float range = hi - lo;
    bool hq = u_quality > 0.5;
    if (range < max(hq ? 0.0417 : 0.0625, hi * 0.125)) {
        o = vec4(cm, 1.0);
        return;
    }
    float nw = fx_l(uv + vec2(-px.x, px.y));
    float ne = fx_l(uv + vec2(px.x, px.y));
    float sw = fx_l(uv + vec2(-px.x, -px.y));
    float se = fx_l(uv + vec2(px.x, -px.y));
    float eh = abs(nw + ne - 2.0 * n) + 2.0 * abs(w + e - 2.0 * m) + abs(sw + se - 2.0 * s);
    float ev = abs(nw + sw - 2.0 * w) + 2.0 * abs(n + s - 2.0 * m) + abs(ne + se - 2.0 * e);
    bool horz = eh >= ev;
    float l1 = horz ? s : w;
    float l2 = horz ? n : e;
    float g1 = abs(l1 - m);
    float g2 = abs(l2 - m);
    bool side1 = g1 >= g2;
    float grad = 0.25 * max(g1, g2);
    float stp = horz ? px.y : px.x;
    if (side1)
        stp = -stp;
    float local = 0.5 * (m + (side1 ? l1 : l2));
    vec2 across = horz ? vec2(0.0, stp) : vec2(stp, 0.0);
    vec2 along = horz ? vec2(px.x, 0.0) : vec2(0.0, px.y);
    vec2 mid = uv + 0.5 * across;
    vec2 p1 = mid - along;
    vec2 p2 = mid + along;
    float d1l = fx_l(p1) - local;
    float d2l = fx_l(p2) - local;
    bool r1 = abs(d1l) >= grad;
    bool r2 = abs(d2l) >= grad;
    int more = hq ? 11 : 7;
    for (int i = 1; i <= more; i++) {
        if (r1 && r2)
            break;
        float stride = i == 1 ? 1.0 : (i <= 4 ? 1.5 : (i <= 7 ? 2.0 : 4.0));
        if (!r1) {
            p1 -= along * stride;
            d1l = fx_l(p1) - local;
            r1 = abs(d1l) >= grad;
        }
        if (!r2) {
            p2 += along * stride;
            d2l = fx_l(p2) - local;
            r2 = abs(d2l) >= grad;
        }
    }
    float d1 = horz ? uv.x - p1.x : uv.y - p1.y;
    float d2 = horz ? p2.x - uv.x : p2.y - uv.y;
    bool near1 = d1 < d2;
    float dmin = min(d1, d2);
    float dnear = near1 ? d1l : d2l;
    float edge = ((dnear < 0.0) != (m - local < 0.0)) ? 0.5 - dmin / (d1 + d2) : 0.0;
    float avg = (2.0 * (n + s + e + w) + nw + ne + sw + se) / 12.0;
    float sub = clamp(abs(avg - m) / range, 0.0, 1.0);
    sub = (3.0 - 2.0 * sub) * sub * sub;
    sub = 0.75 * sub * sub;
    o = vec4(fx_tap(uv + max(edge, sub) * across), 1.0);
}
)";

const char kBloomBrightFs[] = R"(uniform float u_thr;
void main()
{
    vec2 r = 0.25 / u_size;
    float m = 0.25 * (texture(u_mask, v_uv + r * vec2(1.0, 1.0)).r + texture(u_mask, v_uv + r * vec2(-1.0, 1.0)).r +
                      texture(u_mask, v_uv + r * vec2(1.0, -1.0)).r + texture(u_mask, v_uv + r * vec2(-1.0, -1.0)).r);
    vec3 c = texture(u_tex, v_uv).rgb * m;
    float l = max(c.r, max(c.g, c.b));
    const float k = 0.15;
    float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
    s = s * s / (4.0 * k + 0.00001);
    float weight = max(s, l - u_thr) / max(l, 0.0001);
    o = vec4(c * weight, 1.0);
}
)";

// One axis of a Gaussian blur. Each off-centre tap falls between two texels, so one fetch blends
// both; this needs linear sampling of the input. The weights sum to 1 (0.227 + 2 x 0.316 + 2 x
// 0.070), so repeated passes keep the brightness. A longer u_dir widens the reach: the outer taps
// lie 3.23 steps out with length 1 and 9.69 with length 3.
const char kBlurFs[] = R"(uniform vec2 u_dir;
void main()
{
    vec2 d = u_dir * u_rcp;
    vec3 c = 0.2270270 * texture(u_tex, v_uv).rgb;
    c += 0.3162162 * (texture(u_tex, v_uv + 1.3846154 * d).rgb + texture(u_tex, v_uv - 1.3846154 * d).rgb);
    c += 0.0702703 * (texture(u_tex, v_uv + 3.2307692 * d).rgb + texture(u_tex, v_uv - 3.2307692 * d).rgb);
    o = vec4(c, 1.0);
}
)";

// The mask is fetched by window pixel less u_org, without filtering, so the blurred glow is cut
// off exactly at the mask's edge. Alpha is written as 0, and the clamp keeps the scaled glow
// within 0..1 whatever u_strength is.
const char kBloomCompositeFs[] = R"(uniform float u_strength;
void main()
{
    if (texelFetch(u_mask, ivec2(gl_FragCoord.xy) - u_org, 0).r < 0.5)
        discard;
    o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

// The bloom glow comes only from 3D and additive primitives (the mask). Generated frames reuse the
// real frame's bright and blur passes and run only the masked composite over their own picture.
// Nothing copies the full-size picture: the bright pass reads it already reduced, and the composite
// blends onto the window.
const char kBloomPfx[] = R"(pfx 1
# Glow from 3D and additive primitives only (the mask); generated frames reuse the real frame's glow
# and run only the masked composite. No full-size copy: the bright pass reads the reduced picture and
# the composite blends onto the window.
pass bright
shader builtin:bloom_bright
input u_tex source_down
input u_mask mask
scale 0.25
format rgba16f
generated reuse
uniform u_thr 0.55
pass h1
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 1 0
pass v1
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 0 1
pass h2
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 2 0
pass v2
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 0 2
pass h3
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 3 0
pass v3
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
generated reuse
uniform u_dir 0 3
pass composite
shader builtin:bloom_composite
input u_bloom previous
input u_mask mask
uniform u_strength 1.0
blend screen
)";

// Quality 0 skips pixels whose local contrast is under 0.0625 or an eighth of the brightest
// neighbour. The edge search takes at most 7 further steps, reaching 1 + 1 + 3 x 1.5 + 3 x 2 =
// 12.5 pixels each way.
const char kFxaaPfx[] = "pfx 1\npass fxaa\nshader builtin:fxaa\ninput u_tex source\nuniform u_quality 0\n";
// Same shader; quality 1 lowers the contrast floor to 0.0417 and adds four strides of 4 pixels, so
// the search reaches 28.5 pixels each way.
const char kFxaaHqPfx[] = "pfx 1\npass fxaa\nshader builtin:fxaa\ninput u_tex source\nuniform u_quality 1\n";

// A name and its text, both string literals, so lookups can hand out the pointers without
// ownership.
struct Named {
    const char *name;
    const char *text;
};
// The names are what follows "builtin:" in a shader directive; a shader that a built-in preset
// uses must be listed here or that preset fails to parse.
const Named kShaders[] = {{"fxaa", kFxaaFs},
                          {"bloom_bright", kBloomBrightFs},
                          {"blur", kBlurFs},
                          {"bloom_composite", kBloomCompositeFs}};
const Named kPresets[] = {{"bloom", kBloomPfx}, {"fxaa", kFxaaPfx}, {"fxaa_hq", kFxaaHqPfx}};

// Messages are cut at 199 characters, as every message of the format.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[200];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// Returns false in each case, so a caller can write "return fail_line(...) || fail_chain(chain)":
// the message is set first, then the chain is emptied, and the result is false. The line prefix is
// added after the message was cut, so err can be a little longer than 199 characters.
bool fail_line(std::string &err, int32_t line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string msg = vformat(fmt, ap);
    va_end(ap);
    err = "line " + std::to_string(line) + ": " + msg;
    return false;
}

// The copy comes from malloc because pfx_chain_free releases shader texts with std::free. Returns
// null when memory runs out; the caller sets the error.
char *dup_text(const char *s)
{
    const size_t n = std::strlen(s);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out)
        std::memcpy(out, s, n + 1);
    return out;
}

// Reads the next word of a line into out (cut to cap - 1 characters). Words end at a space, tab,
// CR, the line's end or '#', so '#' starts a comment wherever it stands.
const char *next_word(const char *p, const char *end, char *out, size_t cap)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    size_t n = 0;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '#') {
        // Characters past the buffer are dropped but still consumed, so the tail of an over-long
        // word is not read as the next word.
        if (n + 1 < cap)
            out[n++] = *p;
        p++;
    }
    // An empty out means the line has no more words. CR and '#' are not skipped at the start, so
    // further calls from the returned position stay empty; this is also how files with CRLF line
    // ends parse.
    out[n] = 0;
    return p;
}

// A whole word that is a decimal float: digits, sign, point and exponent only, all consumed.
bool parse_decimal(const char *w, float &v)
{
    if (!*w)
        return false;
    // strtof alone would also take "inf", "nan" and hexadecimal such as "0x10"; the character
    // filter refuses these first.
    for (const char *c = w; *c; c++)
        if (!std::strchr("0123456789+-.eE", *c))
            return false;
    char *end = nullptr;
    v = std::strtof(w, &end);
    // Catches what passes the filter but is not a whole number: for "1e", strtof stops after the 1
    // and leaves the "e" unread.
    return end != w && *end == 0;
}

// dst must hold kPfxNameSize bytes; a longer name is cut and still terminated.
void copy_name(char *dst, const char *src)
{
    std::snprintf(dst, kPfxNameSize, "%s", src);
}

// The shader texts must be freed before the memset wipes their pointers. The chain must therefore
// be zeroed or hold an earlier parse result; uninitialised memory would hand garbage to free.
void chain_clear(PfxChain *c)
{
    pfx_chain_free(c);
    std::memset(c, 0, sizeof *c);
}

bool fail_chain(PfxChain *c) // every failure leaves the chain empty
{
    chain_clear(c);
    return false;
}

// One directive inside the current pass; false with err set.
bool pass_directive(PfxChain *c, PfxPass &ps, const char *dir, const char *p, const char *end, int32_t line,
                    PfxLoader loader, const void *data, std::string &err)
{
    // The name buffers have the size of those in pfx_chain_parse, so an over-long pass name is cut
    // alike where it is declared and where an input refers to it, and still matches.
    char a[kPfxNameSize], b[kPfxNameSize], k[16];
    if (std::strcmp(dir, "shader") == 0) {
        char arg[512];
        next_word(p, end, arg, sizeof arg);
        if (!arg[0])
            return fail_line(err, line, "shader needs an argument");
        // A repeated shader directive replaces the earlier text. The pointer is nulled before
        // loading, because a failed load ends in fail_chain, which would otherwise free the same
        // text twice.
        std::free(ps.shader);
        ps.shader = nullptr;
        std::string lerr;
        // Without a loader only built-in shaders are allowed.
        char *text = loader ? loader(arg, data, lerr) : pfx_builtin_only(arg, nullptr, lerr);
        if (!text) {
            // A loader's message is passed on as it is, without a line number.
            err = lerr;
            return false;
        }
        // The pass now owns the text; pfx_chain_free releases it.
        ps.shader = text;
        return true;
    }
    if (std::strcmp(dir, "input") == 0) {
        p = next_word(p, end, a, sizeof a);
        next_word(p, end, b, sizeof b);
        if (!a[0] || !b[0])
            return fail_line(err, line, "input <sampler> <source>");
        if (ps.input_count >= kPfxMaxInputs)
            return fail_line(err, line, "more than %d inputs", kPfxMaxInputs);
        // Index of the pass being filled, which is the newest one. Inputs can name only passes
        // below it, so a pass cannot read its own output or a later one.
        const int32_t self = c->count - 1;
        int32_t src = 0;
        // The reserved words are tested before pass names, so a pass called "source" or "mask" can
        // be declared but not reached by that name.
        if (std::strcmp(b, "source") == 0) {
            src = kPfxSource;
        } else if (std::strcmp(b, "source_down") == 0) {
            src = kPfxSourceDown;
        } else if (std::strcmp(b, "mask") == 0) {
            src = kPfxMask;
            // Kept for the whole chain: one input that reads the mask is enough, and later passes
            // do not clear it.
            c->needs_mask = 1;
        } else if (std::strcmp(b, "previous") == 0) {
            if (self == 0)
                return fail_line(err, line, "the first pass has no previous");
            // Stored as a plain index, so "previous" in the third pass (index 2) becomes 1, the
            // same as naming the second pass.
            src = self - 1;
        } else {
            // Marks "not found"; a pass index is never negative.
            src = -100;
            for (int32_t i = 0; i < self; i++)
                if (std::strcmp(c->passes[i].name, b) == 0)
                    src = i;
            if (src == -100)
                return fail_line(err, line, "unknown input '%s' (source, mask, previous or an earlier pass)", b);
        }
        // The slot is taken only after both words have been checked, so a refused input does not
        // change the count.
        PfxInput &in = ps.inputs[ps.input_count++];
        copy_name(in.sampler, a);
        in.source = src;
        return true;
    }
    if (std::strcmp(dir, "scale") == 0) {
        next_word(p, end, a, sizeof a);
        // The leading number counts ("2x" reads as 2); a word without one reads as 0.
        const float v = a[0] ? std::strtof(a, nullptr) : 0.0f;
        // Written as a negated range so that a NaN, which strtof returns for "nan", is refused
        // too.
        if (!a[0] || !(v > 0.0f && v <= 4.0f))
            return fail_line(err, line, "scale must be in (0, 4]");
        ps.scale = v;
        return true;
    }
    struct Keyword {
        const char *dir, *first, *second, *msg;
        // Pointer to the PfxPass member that receives the choice, so one loop serves all four
        // directives.
        int32_t PfxPass::*field;
    };
    // The first word stores 0 and the second stores 1; pfx_chain_parse relies on this when it
    // tests blend == 1 for "screen". Swapping the words in a row would change the meaning of the
    // stored value.
    static const Keyword kKeywords[] = {
        {"format", "rgba8", "rgba16f", "format must be rgba8 or rgba16f", &PfxPass::format},
        {"filter", "linear", "nearest", "filter must be linear or nearest", &PfxPass::filter},
        {"blend", "replace", "screen", "blend must be replace or screen", &PfxPass::blend},
        {"generated", "run", "reuse", "generated must be reuse or run", &PfxPass::generated},
    };
    for (const Keyword &kw : kKeywords) {
        if (std::strcmp(dir, kw.dir) != 0)
            continue;
        next_word(p, end, k, sizeof k);
        if (std::strcmp(k, kw.first) == 0)
            ps.*kw.field = 0;
        else if (std::strcmp(k, kw.second) == 0)
            ps.*kw.field = 1;
        else
            return fail_line(err, line, "%s", kw.msg);
        return true;
    }
    if (std::strcmp(dir, "uniform") == 0) {
        if (ps.uniform_count >= kPfxMaxUniforms)
            return fail_line(err, line, "more than %d uniforms", kPfxMaxUniforms);
        p = next_word(p, end, a, sizeof a);
        if (!a[0])
            return fail_line(err, line, "uniform needs a name");
        // Built in a local and appended only once complete, so a bad number leaves the pass's list
        // untouched.
        PfxUniform u{};
        copy_name(u.name, a);
        // The number of words sets the uniform's size: "u_dir 1 0" gives n = 2 with values 1 and
        // 0. Reading stops after four values.
        while (u.n < 4) {
            p = next_word(p, end, b, sizeof b);
            if (!b[0])
                break;
            float v = 0.0f;
            if (!parse_decimal(b, v))
                return fail_line(err, line, "bad number '%s'", b);
            u.values[u.n++] = v;
        }
        if (u.n == 0)
            return fail_line(err, line, "uniform '%s' needs 1..4 values", a);
        ps.uniforms[ps.uniform_count++] = u;
        return true;
    }
    return fail_line(err, line, "unknown directive '%s'", dir);
}

// Matches two dots anywhere, so a plain file name such as "a..b" is refused as well.
bool has_dotdot(const char *s) { return std::strstr(s, "..") != nullptr; }

// Loader for presets read from disk. data is the preset's folder as a C string, passed by
// pfx_chain_load_file; "builtin:" names work here too, so a file may mix its own shaders with the
// built-in ones.
char *file_loader(const char *arg, const void *data, std::string &err)
{
    if (std::strncmp(arg, "builtin:", 8) == 0)
        return pfx_builtin_only(arg, nullptr, err);
    const char *dir = static_cast<const char *>(data);
    // Shader files must lie beside the preset: an absolute path or one leaving the folder could
    // read any file on the machine into the GL compiler's log.
    if (arg[0] == '/') {
        err = format("absolute shader path refused (shaders are read from beside the preset): '%s'", arg);
        return nullptr;
    }
    if (has_dotdot(arg)) {
        err = format("shader path with '..' refused (shaders are read from beside the preset): '%s'", arg);
        return nullptr;
    }
    // With no folder (a preset given by bare file name) the shader path is used as it stands,
    // relative to the current directory.
    std::string path = (dir && dir[0]) ? std::string(dir) + "/" + arg : std::string(arg);
    if (path.size() > size_t(kPfxMaxPath)) {
        err = format("shader path over %d characters refused: '%s'", kPfxMaxPath, arg);
        return nullptr;
    }
    return pfx_read_file(path.c_str(), err);
}

} // namespace

// Walks the whole pass array, not just the first count entries, so unused slots must hold null.
// Pointers are nulled as they are freed, which makes a second call harmless. Other fields keep
// their values; chain_clear wipes those too.
void pfx_chain_free(PfxChain *chain)
{
    if (!chain)
        return;
    for (PfxPass &ps : chain->passes) {
        std::free(ps.shader);
        ps.shader = nullptr;
    }
    chain->count = 0;
}

// Reads line by line: the header, then "pass" lines that open a pass, then directives that fill
// the newest pass. Rules that need the finished chain are checked after the loop. On failure the
// chain is empty and err is set; on success err is left alone. The text is not kept, so the caller
// may free it afterwards.
bool pfx_chain_parse(const char *text, const char *name, PfxLoader loader, const void *loader_data, PfxChain *chain,
                     std::string &err)
{
    // Releases what the chain held before, so a chain can be parsed into again, but it must not be
    // uninitialised.
    chain_clear(chain);
    copy_name(chain->name, name ? name : "");
    if (!text)
        text = "";
    const char *p = text;
    const char *const end = text + std::strlen(text);
    int32_t line = 0;
    bool header = false;
    char dir[kPfxNameSize], w[kPfxNameSize];
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!eol)
            eol = end;
        // Blank and comment lines count too, so the numbers in messages match the file.
        line++;
        const char *q = next_word(p, eol, dir, sizeof dir);
        // Moves on before any "continue" below, or a skipped line would be read forever. The last
        // line may lack a newline.
        p = eol < end ? eol + 1 : end;
        if (!dir[0])
            continue;
        if (!header) {
            next_word(q, eol, w, sizeof w);
            if (std::strcmp(dir, "pfx") != 0 || std::strcmp(w, "1") != 0)
                return fail_line(err, line, "expected 'pfx 1' first") || fail_chain(chain);
            header = true;
            continue;
        }
        if (std::strcmp(dir, "pass") == 0) {
            next_word(q, eol, w, sizeof w);
            if (chain->count >= kPfxMaxPasses)
                return fail_line(err, line, "more than %d passes", kPfxMaxPasses) || fail_chain(chain);
            if (!w[0])
                return fail_line(err, line, "pass needs a name") || fail_chain(chain);
            for (int32_t i = 0; i < chain->count; i++)
                if (std::strcmp(chain->passes[i].name, w) == 0)
                    return fail_line(err, line, "duplicate pass '%s'", w) || fail_chain(chain);
            // The pass is counted at once, since directives find it as passes[count - 1] and
            // "input" derives its own index from count.
            PfxPass &ps = chain->passes[chain->count++];
            ps = PfxPass{};
            copy_name(ps.name, w);
            ps.scale = 1.0f;
            continue;
        }
        if (chain->count == 0)
            return fail_line(err, line, "'%s' outside a pass", dir) || fail_chain(chain);
        if (!pass_directive(chain, chain->passes[chain->count - 1], dir, q, eol, line, loader, loader_data, err))
            return fail_chain(chain);
    }
    // Also reached when the text holds nothing but blank lines and comments.
    if (!header)
        return fail_line(err, line, "empty preset") || fail_chain(chain);
    if (chain->count == 0)
        return fail_line(err, line, "no passes") || fail_chain(chain);
    // Checked here because the shader directive may stand anywhere within its pass.
    for (int32_t i = 0; i < chain->count; i++)
        if (!chain->passes[i].shader) {
            err = format("pass '%s' has no shader", chain->passes[i].name);
            return fail_chain(chain);
        }
    // Stops before the last pass, the one that draws into the window and so has a picture to blend
    // onto.
    for (int32_t i = 0; i + 1 < chain->count; i++)
        if (chain->passes[i].blend == 1) {
            err = format("pass '%s': only the last pass may blend", chain->passes[i].name);
            return fail_chain(chain);
        }
    PfxPass &last = chain->passes[chain->count - 1];
    // Overrides what the preset says: the last pass draws into the window, so it runs at full
    // size. It must also run on generated frames, as skipping it would leave the effect off them.
    last.scale = 1.0f;
    last.generated = 0;
    return true;
}

// Returns the static text itself, which must not be freed, or null for an unknown or null name.
// pfx_builtin_only makes the copy that a pass can own.
const char *pfx_builtin_shader(const char *name)
{
    for (const Named &s : kShaders)
        if (name && std::strcmp(s.name, name) == 0)
            return s.text;
    return nullptr;
}

const char *pfx_builtin_preset_text(const char *preset)
{
    for (const Named &s : kPresets)
        if (preset && std::strcmp(s.name, preset) == 0)
            return s.text;
    return nullptr;
}

// Has the shape of a PfxLoader, so it serves as the loader for built-in presets and as the
// fallback without one; the data argument is ignored.
char *pfx_builtin_only(const char *arg, const void *, std::string &err)
{
    if (std::strncmp(arg, "builtin:", 8) != 0) {
        err = format("shader '%s' is not built in", arg);
        return nullptr;
    }
    // Skips the 8 characters of "builtin:", so "builtin:blur" looks up "blur".
    const char *text = pfx_builtin_shader(arg + 8);
    if (!text) {
        err = format("unknown built-in shader '%s'", arg + 8);
        return nullptr;
    }
    char *out = dup_text(text);
    if (!out)
        err = "out of memory";
    return out;
}

bool pfx_chain_builtin(const char *preset, PfxChain *chain, std::string &err)
{
    const char *text = pfx_builtin_preset_text(preset);
    if (!text) {
        // pfx_chain_parse is not reached here, so the chain is emptied by hand to match its
        // failures.
        chain_clear(chain);
        err = format("unknown preset '%s'", preset ? preset : "");
        return false;
    }
    return pfx_chain_parse(text, preset, pfx_builtin_only, nullptr, chain, err);
}

// Returns the whole file as a terminated string that the caller releases with std::free, or null
// with err set. The file is closed on each path out.
char *pfx_read_file(const char *path, std::string &err)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        err = format("cannot open '%s'", path);
        return nullptr;
    }
    // Stays -1 when the seek fails, so that case and a failing ftell share the error below.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        err = format("cannot open '%s'", path);
        return nullptr;
    }
    // Tested before the allocation, so an oversized file costs no memory.
    if (size > kPfxMaxFileBytes) {
        std::fclose(f);
        err = format("'%s' too large", path);
        return nullptr;
    }
    char *text = static_cast<char *>(std::malloc(size_t(size) + 1));
    if (!text) {
        std::fclose(f);
        err = "out of memory";
        return nullptr;
    }
    const size_t got = std::fread(text, 1, size_t(size), f);
    std::fclose(f);
    // A file that shrank under us ends where reading stopped; a NUL inside ends the text early.
    text[got] = 0;
    return text;
}

bool pfx_chain_load_file(const char *path, PfxChain *chain, std::string &err)
{
    // Emptied first, so the early returns below leave no earlier preset behind.
    chain_clear(chain);
    if (!path || !path[0]) {
        err = "no preset path";
        return false;
    }
    if (std::strlen(path) > size_t(kPfxMaxPath)) {
        err = format("preset path is too long (over %d characters)", kPfxMaxPath);
        return false;
    }
    char *text = pfx_read_file(path, err);
    if (!text)
        return false;
    const char *slash = std::strrchr(path, '/');
    const char *back = std::strrchr(path, '\\');
    // Takes whichever separator comes last, so both path styles work: "fx/crt.pfx" and
    // "fx\crt.pfx" both give the folder "fx".
    if (back && (!slash || back > slash))
        slash = back;
    const std::string dir = slash ? std::string(path, size_t(slash - path)) : std::string();
    // The folder string only has to live through this call, since the loader runs during the
    // parse. The full path becomes the chain's name, cut to the name size.
    const bool ok = pfx_chain_parse(text, path, file_loader, dir.c_str(), chain, err);
    std::free(text);
    return ok;
}

// Sets each uniform of this name in all passes and returns how many it changed; 0 means no pass
// declares it, and none is added. On the bloom preset "u_thr" changes 1, while "u_dir" changes all
// 6 blur passes and would give them the same direction.
int32_t pfx_chain_set_uniform(PfxChain *chain, const char *name, int32_t n, const float *values)
{
    if (!chain || chain->count <= 0 || !name)
        return 0;
    int32_t changed = 0;
    const int32_t k = n > 4 ? 4 : n;
    for (int32_t i = 0; i < chain->count; i++) {
        PfxPass &ps = chain->passes[i];
        for (int32_t j = 0; j < ps.uniform_count; j++) {
            PfxUniform &u = ps.uniforms[j];
            if (std::strcmp(u.name, name) != 0)
                continue;
            u.n = k;
            // With null values only the component count changes and the old numbers stay.
            for (int32_t v = 0; v < k && values; v++)
                u.values[v] = values[v];
            changed++;
        }
    }
    return changed;
}
