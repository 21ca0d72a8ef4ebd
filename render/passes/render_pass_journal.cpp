// render_pass_journal: what a pass may write in VRAM. Writes inside the pass rectangle are undone
// from the pass backups; a write outside it is journaled (its old contents saved first, so the
// restore can put them back) up to 64 entries, the last of which backs up the whole of VRAM, or
// refused. This is the CPU half; the GL renderer keeps the matching GL backups. Main thread only.
#include "render/passes/render_pass.h"

#include <cstdlib>
#include <cstring>

int32_t render_pass_vram_policy(const RenderPassJournal *journal, int32_t px, int32_t py, int32_t pw, int32_t ph,
                                int32_t vram_w, int32_t vram_h, int32_t journal_allowed, int32_t *x, int32_t *y,
                                int32_t *w, int32_t *h)
{
    if (*w <= 0 || *h <= 0)
        return 0;
    if (*x < 0) {
        *w += *x;
        *x = 0;
    }
    if (*y < 0) {
        *h += *y;
        *y = 0;
    }
    if (*x + *w > vram_w)
        *w = vram_w - *x;
    if (*y + *h > vram_h)
        *h = vram_h - *y;
    if (*w <= 0 || *h <= 0)
        return 0;
    const auto inside = [&](int32_t rx, int32_t ry, int32_t rw, int32_t rh) {
        return *x >= rx && *y >= ry && *x + *w <= rx + rw && *y + *h <= ry + rh;
    };
    if (inside(px, py, pw, ph))
        return 0;
    if (!journal_allowed || !journal)
        return 2;
    for (int32_t i = 0; i < journal->count; ++i)
        if (inside(journal->x[i], journal->y[i], journal->w[i], journal->h[i]))
            return 0;
    if (journal->count >= kPassJournalEntries)
        return 2;
    if (journal->count == kPassJournalEntries - 1) {
        // The last entry backs up everything, so no later write of this pass can need another.
        *x = 0;
        *y = 0;
        *w = 1024;
        *h = 512;
    }
    return 1;
}

int32_t render_pass_journal_add(RenderPassJournal *j, const uint16_t *vram, int32_t stride, int32_t x, int32_t y,
                                int32_t w, int32_t h)
{
    if (!j || !vram || w <= 0 || h <= 0 || j->count >= kPassJournalEntries)
        return -1;
    const int32_t i = j->count;
    const uint64_t need = uint64_t(w) * uint64_t(h);
    if (j->capacity[i] < need) {
        void *p = std::realloc(j->rows[i], need * sizeof(uint16_t));
        if (!p)
            return -1;
        j->rows[i] = static_cast<uint16_t *>(p);
        j->capacity[i] = need;
    }
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(j->rows[i] + size_t(r) * size_t(w), vram + size_t(y + r) * size_t(stride) + size_t(x),
                    size_t(w) * sizeof(uint16_t));
    j->x[i] = x;
    j->y[i] = y;
    j->w[i] = w;
    j->h[i] = h;
    j->count = i + 1;
    return i;
}

void render_pass_journal_rollback(RenderPassJournal *j, uint16_t *vram, int32_t stride)
{
    if (!j)
        return;
    // Newest first: where entries overlap, the oldest holds what was there before the pass.
    for (int32_t i = j->count - 1; i >= 0 && vram; --i)
        for (int32_t r = 0; r < j->h[i]; ++r)
            std::memcpy(vram + size_t(j->y[i] + r) * size_t(stride) + size_t(j->x[i]),
                        j->rows[i] + size_t(r) * size_t(j->w[i]), size_t(j->w[i]) * sizeof(uint16_t));
    j->count = 0;
}

void render_pass_journal_free(RenderPassJournal *j)
{
    if (!j)
        return;
    for (int32_t i = 0; i < kPassJournalEntries; ++i) {
        std::free(j->rows[i]);
        j->rows[i] = nullptr;
        j->capacity[i] = 0;
    }
    j->count = 0;
}
