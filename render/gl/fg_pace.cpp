// fg_pace: frame generation's pacing and health controllers as plain records with pure functions:
// how many frames one real frame has room for, when each is due, the circuit breaker that backs off
// after generation hurt the game, the cost estimator with its over-budget probes, the real-frame pace
// watch and the ceiling on generated frames. Times in seconds, due times in nanoseconds.
#include "render/gl/fg_math.h"

#include <algorithm>
#include <cmath>

int32_t fg_slots(double period, double refresh)
{
    if (!(period > 0) || !(refresh > 0))
        return 0;
    const double r = 1.0 / (period * refresh);
    for (int32_t n = 1; n <= 63; ++n)
        if (n * r >= 0.985)
            return n;
    return 64;
}

double fg_plan_hz(double period, double refresh)
{
    if (!(period > 0) || !(refresh > 0))
        return refresh;
    return fg_slots(period, refresh) / period;
}

int32_t fg_plan(double period, double rate, double real, double gen, double fraction, int32_t ceiling)
{
    if (!(rate > 0) || !(period > 0) || ceiling <= 0)
        return 0;
    const double slots = std::floor(rate * period + 0.5);
    if (slots < 2)
        return 0;
    const int32_t most = int32_t(std::min(slots - 1, double(ceiling)));
    const double budget = period * fraction;
    const double free = budget - std::max(real, 0.0);
    if (!(free > 0))
        return 0;
    if (!(gen > 0))
        return free >= budget / 3 ? 1 : 0;
    const double k = std::floor(free / gen);
    if (k >= most)
        return most;
    return int32_t(std::max(k, 0.0));
}

double fg_step_s(double period, double rate, int32_t n)
{
    if (rate > 0)
        return 1.0 / rate;
    if (period > 0 && n > 0)
        return period / (n + 1);
    return std::max(period, 0.0);
}

uint64_t fg_next_due(uint64_t due, uint64_t now, uint64_t step)
{
    if (due >= 1 && due <= now && now - due < step / 2)
        return due + step;
    return now + step;
}

double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t interval)
{
    if (interval == 0)
        return 0;
    const double x = double(elapsed + step) / double(interval);
    return x >= 0.985 ? 0 : x;
}

void fg_breaker_init(FgBreaker *b, double base, double max, double window)
{
    *b = FgBreaker{-1e30, 0, -1e30, base, max, window, 0, nullptr};
}

double fg_breaker_trip(FgBreaker *b, double now, const char *reason)
{
    b->trips++;
    b->last_reason = reason;
    if (now < b->rearm)
        return b->backoff;
    // Tripped again soon after the last back-off ended: generation keeps hurting, so wait longer.
    if (b->backoff > 0 && now - b->last_rearm <= b->window)
        b->backoff = std::min(2 * b->backoff, b->max);
    else
        b->backoff = b->base;
    b->rearm = b->last_rearm = now + b->backoff;
    return b->backoff;
}

int fg_breaker_open(const FgBreaker *b, double now) { return now >= b->rearm ? 1 : 0; }

void fg_cost_init(FgCostModel *m, double interval, double interval_max)
{
    *m = FgCostModel{};
    m->over_since = -1;
    m->interval = m->interval_initial = interval;
    m->interval_max = interval_max;
}

void fg_cost_cold(FgCostModel *m, int32_t n) { m->cold_left = std::max(m->cold_left, n); }

void fg_cost_add(FgCostModel *m, double s, double budget)
{
    if (!(s > 0))
        return;
    // The first frames on new surfaces cost more than steady ones.
    if (m->cold_left > 0) {
        m->cold_left--;
        m->cold++;
        return;
    }
    m->samples++;
    if (m->probing) {
        m->estimate = s;
        m->probing = 0;
        if (budget > 0 && s > budget)
            m->interval = std::min(2 * m->interval, m->interval_max);
        else
            m->interval = m->interval_initial;
    } else if (m->estimate == 0) {
        m->estimate = s;
    } else {
        if (m->clamp)
            s = std::min(s, 4 * m->estimate);
        m->estimate = 0.2 * s + 0.8 * m->estimate;
    }
    if (budget <= 0 || budget >= m->estimate)
        m->over_since = -1;
}

double fg_cost_estimate(FgCostModel *m, double now, double budget)
{
    if (m->estimate == 0)
        return 0;
    if (m->probing) {
        if (now - m->probe_start < m->interval)
            return m->estimate;
        m->probing = 0;
        m->over_since = now;
    }
    if (budget > 0 && m->estimate > budget) {
        if (m->over_since < 0) {
            m->over_since = now;
            return m->estimate;
        }
        if (now - m->over_since >= m->interval) {
            // Let one frame through now and then: the estimate may be stale.
            m->over_since = m->probe_start = now;
            m->probing = 1;
            m->probes++;
            return 0;
        }
        return m->estimate;
    }
    m->over_since = -1;
    return m->estimate;
}

int fg_pace_note(FgPace *p, double now, double period, double tolerance)
{
    if (!(period > 0))
        return 0;
    if (!p->started) {
        p->started = 1;
        p->expected = now + period;
        return 0;
    }
    if (now > p->expected + tolerance) {
        p->expected = now + period;
        return 1;
    }
    // A boundary more than a period early restarts the grid from it.
    p->expected = p->expected - period > now ? now + period : p->expected + period;
    return 0;
}

void fg_ceiling_init(FgCeiling *c, int32_t max, double interval) { *c = FgCeiling{max, max, -1e30, interval}; }

void fg_ceiling_trip(FgCeiling *c, int32_t n, double now)
{
    if (n <= 0)
        return;
    const int32_t m = n >= 3 ? n : 2;
    if (m <= c->current)
        c->current = m - 1;
    c->last_change = now;
}

int32_t fg_ceiling_get(FgCeiling *c, double now)
{
    if (c->current < c->max) {
        if (c->last_change <= -1e29)
            c->last_change = now;
        while (c->current < c->max && now - c->last_change >= c->interval) {
            c->current++;
            c->last_change += c->interval;
        }
    }
    return c->current;
}
