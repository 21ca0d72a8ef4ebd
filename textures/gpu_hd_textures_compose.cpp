// gpu_hd_textures_compose: one RGBA image for a draw that several DuckStation-format parts cover: the
// game's own texels as the base, every ready part drawn over its region at the largest part scale.
// The renderer binds one image per draw, so parts must be merged here. Compositions are cached by a
// signature of everything that decides their pixels (at most 256 and 64 MiB, least recently used out).
#include <algorithm>
#include <cmath>

#include "textures/duck_texture.h"
#include "textures/gpu_hd_textures_internal.h"

namespace hdsession {

namespace {

int32_t shift_of(int32_t mode) { return 2 - mode; }

uint8_t widen5(uint32_t k) { return uint8_t((k * 255 + 15) / 31); }

// Classes of a replacement texel: opaque, semi-transparent, or transparent (never counted).
enum Class { kTransparent = 0, kOpaque = 1, kSemi = 2 };

Class texel_class(const uint8_t *t, bool semi_part)
{
    if (semi_part) {
        if (t[0] == 0 && t[1] == 0 && t[2] == 0 && t[3] == 0)
            return kTransparent;
        if (t[3] >= 243)
            return (t[0] | t[1] | t[2]) ? kOpaque : kTransparent;
        return kSemi;
    }
    return t[3] >= 128 ? kOpaque : kTransparent;
}

int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

} // namespace

std::vector<uint64_t> composition_signature(const Session &s, const HdTextureDrawQuery &q,
                                            const DuckTextureMatch *matches, size_t count, uint16_t palette[256])
{
    const int32_t n = q.mode == 0 ? 16 : q.mode == 1 ? 256 : 0;
    const uint16_t *row = q.vram + size_t(q.clut_y & 0x1FF) * 1024;
    for (int32_t i = 0; i < n; ++i)
        palette[i] = row[(q.clut_x + i) & 0x3FF];
    const int32_t sh = shift_of(q.mode);
    std::vector<uint64_t> sig;
    sig.reserve(5 + 10 * count);
    sig.push_back(uint64_t(q.mode) << 32 | uint64_t(q.page_y) << 16 | q.page_x);
    sig.push_back(uint64_t(q.u_min) | uint64_t(q.v_min) << 8 | uint64_t(q.u_max) << 16 | uint64_t(q.v_max) << 24);
    sig.push_back(duck_texture_hash_rect(q.vram, q.vram_words, q.page_x + (q.u_min >> sh), q.page_y + q.v_min,
                                         (q.u_max >> sh) - (q.u_min >> sh) + 1, q.v_max - q.v_min + 1));
    sig.push_back(duck_texture_hash_words_le(palette, uint64_t(n)));
    sig.push_back(duck_texture_pack_linear_filter(s.duck_pack) ? 1 : 0);
    for (size_t i = 0; i < count; ++i) {
        const DuckTextureMatch &m = matches[i];
        // Signed fields are widened without sign extension.
        sig.insert(sig.end(), {m.entry_id, uint64_t(uint32_t(m.region_u)), uint64_t(uint32_t(m.region_v)),
                               m.region_width, m.region_height, uint64_t(uint32_t(m.visible_u)),
                               uint64_t(uint32_t(m.visible_v)), m.visible_width, m.visible_height,
                               m.key.semi_transparent});
    }
    return sig;
}

std::shared_ptr<Composition> find_composition(Session &s, const std::vector<uint64_t> &signature, uint64_t mask)
{
    for (const std::shared_ptr<Composition> &c : s.compositions) {
        if (c->part_mask != mask || c->signature != signature)
            continue;
        ++s.composition_hits;
        c->last_use = ++s.lru_tick;
        return c;
    }
    return nullptr;
}

std::shared_ptr<Composition> compose(Session &s, uint64_t &serial, const HdTextureDrawQuery &q,
                                     const DuckTextureMatch *matches, const DecodedParts &decoded, size_t count,
                                     std::vector<uint64_t> signature, const uint16_t palette[256])
{
    const int32_t sh = shift_of(q.mode);
    if (q.page_x + (q.u_max >> sh) > 1023 || q.page_y + q.v_max > 511)
        return nullptr;
    const bool linear = duck_texture_pack_linear_filter(s.duck_pack) != 0;
    uint64_t mask = 0;
    double sx = 1.0, sy = 1.0;
    for (size_t i = 0; i < count && i < 64; ++i) {
        const DuckTexturePixels &p = decoded.parts[i];
        if (!p.pixels)
            continue;
        mask |= uint64_t(1) << i;
        sx = std::max(sx, double(p.width) / double(std::max<uint16_t>(matches[i].region_width, 1)));
        sy = std::max(sy, double(p.height) / double(std::max<uint16_t>(matches[i].region_height, 1)));
    }
    if (!mask)
        return nullptr;
    if (std::shared_ptr<Composition> hit = find_composition(s, signature, mask))
        return hit;

    const int64_t wn = q.u_max - q.u_min + 1, hn = q.v_max - q.v_min + 1;
    const int64_t W = int64_t(std::ceil(sx * double(wn))), H = int64_t(std::ceil(sy * double(hn)));
    if (W > kMaxCompositionSide || H > kMaxCompositionSide || uint64_t(W * H * 4) > kMaxCompositionBytes)
        return nullptr;
    const uint64_t bytes = uint64_t(W * H * 4);
    while (!s.compositions.empty()) {
        if (s.compositions.size() <= kMaxCompositions - 1 && s.composition_bytes + bytes <= kMaxCompositionBytes)
            break;
        auto victim = s.compositions.begin();
        for (auto it = s.compositions.begin(); it != s.compositions.end(); ++it)
            if ((*it)->last_use < (*victim)->last_use)
                victim = it;
        s.composition_bytes -= (*victim)->pixels.size();
        s.compositions.erase(victim);
    }

    auto c = std::make_shared<Composition>();
    c->signature = std::move(signature);
    c->width = int32_t(W);
    c->height = int32_t(H);
    c->part_mask = mask;
    c->pixels.assign(size_t(bytes), 0);
    ++s.composition_builds;
    s.composition_pixels += uint64_t(W * H);

    // Base layer: the nearest native texel at each output pixel's centre.
    for (int64_t y = 0; y < H; ++y) {
        const int64_t v = q.v_min + (2 * y + 1) * hn / (2 * H);
        const uint16_t *row = q.vram + size_t(q.page_y + v) * 1024;
        uint8_t *out = c->pixels.data() + size_t(y * W * 4);
        for (int64_t x = 0; x < W; ++x, out += 4) {
            const int64_t u = q.u_min + (2 * x + 1) * wn / (2 * W);
            const uint16_t word = row[q.page_x + (u >> sh)];
            uint16_t colour = word;
            if (q.mode == 0)
                colour = palette[(word >> ((u & 3) * 4)) & 0xF];
            else if (q.mode == 1)
                colour = palette[(word >> ((u & 1) * 8)) & 0xFF];
            out[0] = widen5(colour & 31);
            out[1] = widen5((colour >> 5) & 31);
            out[2] = widen5((colour >> 10) & 31);
            out[3] = colour == 0 ? 0 : (colour & 0x8000) ? 128 : 255;
        }
    }

    // Parts over it, later ones overwriting earlier ones.
    for (size_t i = 0; i < count && i < 64; ++i) {
        const DuckTexturePixels &p = decoded.parts[i];
        if (!p.pixels)
            continue;
        const DuckTextureMatch &m = matches[i];
        const bool semi_part = m.key.semi_transparent != 0;
        const int64_t iw = p.width, ih = p.height;
        const int64_t x0 = clampi(int64_t(std::floor(double(m.visible_u - q.u_min) * W / double(wn))), 0, W);
        const int64_t x1 = clampi(int64_t(std::ceil(double(m.visible_u - q.u_min + m.visible_width) * W / double(wn))), 0, W);
        const int64_t y0 = clampi(int64_t(std::floor(double(m.visible_v - q.v_min) * H / double(hn))), 0, H);
        const int64_t y1 = clampi(int64_t(std::ceil(double(m.visible_v + m.visible_height - q.v_min) * H / double(hn))), 0, H);
        for (int64_t y = y0; y < y1; ++y) {
            const double tv = q.v_min + (double(y) + 0.5) * double(hn) / double(H);
            if (tv < m.visible_v || tv >= double(m.visible_v) + m.visible_height)
                continue;
            const double py = double(ih) * (tv - m.region_v) / double(std::max<uint16_t>(m.region_height, 1));
            for (int64_t x = x0; x < x1; ++x) {
                const double tu = q.u_min + (double(x) + 0.5) * double(wn) / double(W);
                if (tu < m.visible_u || tu >= double(m.visible_u) + m.visible_width)
                    continue;
                const double px = double(iw) * (tu - m.region_u) / double(std::max<uint16_t>(m.region_width, 1));
                const int64_t nx = clampi(int64_t(std::floor(px)), 0, iw - 1), ny = clampi(int64_t(std::floor(py)), 0, ih - 1);
                const uint8_t *t = p.pixels + size_t(ny) * p.stride + size_t(nx) * 4;
                uint8_t *out = c->pixels.data() + size_t((y * W + x) * 4);
                const Class cls = texel_class(t, semi_part);
                if (cls == kTransparent) {
                    out[0] = out[1] = out[2] = out[3] = 0;
                    continue;
                }
                out[3] = cls == kSemi ? 128 : 255;
                if (!linear) {
                    out[0] = t[0], out[1] = t[1], out[2] = t[2];
                    continue;
                }
                const double fxp = px - 0.5, fyp = py - 0.5;
                const int64_t bx = int64_t(std::floor(fxp)), by = int64_t(std::floor(fyp));
                const double fx = fxp - double(bx), fy = fyp - double(by);
                const int64_t tx[4] = {bx, bx + 1, bx, bx + 1}, ty[4] = {by, by, by + 1, by + 1};
                const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
                double acc[3] = {0, 0, 0}, total = 0;
                for (int k = 0; k < 4; ++k) {
                    const uint8_t *tap = p.pixels + size_t(clampi(ty[k], 0, ih - 1)) * p.stride +
                                         size_t(clampi(tx[k], 0, iw - 1)) * 4;
                    if (texel_class(tap, semi_part) != cls)
                        continue;
                    for (int ch = 0; ch < 3; ++ch)
                        acc[ch] += w[k] * tap[ch];
                    total += w[k];
                }
                for (int ch = 0; ch < 3; ++ch)
                    out[ch] = total > 0 ? uint8_t(clampi(int64_t(std::floor(acc[ch] / total + 0.5)), 0, 255)) : t[ch];
            }
        }
    }

    c->key = ++serial | (uint64_t(1) << 63);
    c->last_use = ++s.lru_tick;
    s.compositions.push_back(c);
    s.composition_bytes += bytes;
    return c;
}

} // namespace hdsession
