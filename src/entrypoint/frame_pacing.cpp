/*
 * Turns measured GPU times and refresh counts into a present interval through a feedback
 * controller, and separately computes how long a window's loop pauses. After each present,
 * engine_apply_frame_pacing feeds the shared pacer one GPU time, runs frame_pacer_step and passes
 * a changed interval to the GPU layer. The step raises the interval when misses coincide with a
 * slow GPU, and otherwise tries the next lower one as a probe that must survive ten seconds.
 * frame_pacer_reset has to run before the first step, because the zeroed static state has interval
 * 0.
 */
#include "entrypoint/frame_pacing.h"

#include "engine/gpu/gpu.h"
#include "entrypoint/entrypoint.h"
#include "lib/log.h"
#include "os/os.h"

// Larger than any real median, so the 0.75 * baseline test in pacer__try_lower can't hold for an
// interval without a recorded failure.
static constexpr f64 PACER_NO_BASELINE = 1e300;
static constexpr f64 PACER_BACKOFF_START_MS = 8000;
static constexpr f64 PACER_BACKOFF_MAX_MS = 120000;

static FramePacer g_pacer;

FramePacer *frame_pacer_get() { return &g_pacer; }

void frame_pacer_reset(FramePacer *p) {
    *p = {};
    p->interval = 1;
    p->reason = "";
    // Zeros would not do here: a baseline of 0 would make every median count as not lighter, and a
    // back-off of 0 would remove the wait between tries.
    for (u32 i = 0; i <= FRAME_PACER_MAX_INTERVAL; i++) {
        p->backoff_ms[i] = PACER_BACKOFF_START_MS;
        p->baseline_ms[i] = PACER_NO_BASELINE;
    }
}

void frame_pacer_add_gpu_time(FramePacer *p, f32 ms) {
    // Written as a negation so that NaN is rejected too.
    if (!(ms > 0)) return;
    p->gpu_ms[p->gpu_head] = ms;
    p->gpu_head = (p->gpu_head + 1) % FRAME_PACER_GPU_SAMPLES;
    if (p->gpu_count < FRAME_PACER_GPU_SAMPLES) p->gpu_count++;
}

// ---- sample arithmetic ----

// Nearest-rank percentile of values[0 .. n), sorted in the pacer's scratch.
static f64 pacer__percentile(FramePacer *p, const f32 *values, u32 n, f64 q) {
    if (n == 0) return 0;
    // Insertion sort into scratch leaves the ring order of the source untouched. n must not exceed
    // FRAME_PACER_GPU_SAMPLES, the size of scratch.
    for (u32 i = 0; i < n; i++) {
        f32 v = values[i];
        u32 j = i;
        while (j > 0 && p->scratch[j - 1] > v) {
            p->scratch[j] = p->scratch[j - 1];
            j--;
        }
        p->scratch[j] = v;
    }
    // Adding just under 1 rounds up: q 0.9 of 15 values gives 13.5, rank 14, index 13; of 10
    // values it gives rank 9, index 8.
    u32 rank = (u32)(q * n + 0.999999);
    return p->scratch[rank == 0 ? 0 : min_u32(rank, n) - 1];
}

// The newest `n` GPU samples, newest last, into `out`; returns how many.
static u32 pacer__newest_gpu(const FramePacer *p, u32 n, f32 *out) {
    n = min_u32(n, p->gpu_count);
    for (u32 i = 0; i < n; i++) {
        // gpu_head is the next slot to write. Adding the ring size first keeps the unsigned
        // subtraction from wrapping: head 3 with n 15 starts at 48 and runs through 59 to 2.
        u32 idx = (p->gpu_head + FRAME_PACER_GPU_SAMPLES - n + i) % FRAME_PACER_GPU_SAMPLES;
        out[i] = p->gpu_ms[idx];
    }
    return n;
}

static FramePresent *pacer__present(FramePacer *p, u32 i) {
    return &p->history[(p->history_head + i) % FRAME_PACER_HISTORY];
}

static void pacer__add_present(FramePacer *p, f64 t, bool missed) {
    while (p->history_count > 0 && pacer__present(p, 0)->time_ms < t - 2000) {
        p->history_head = (p->history_head + 1) % FRAME_PACER_HISTORY;
        p->history_count--;
    }
    // With the ring still full after expiry, the oldest entry gives way to the new one.
    if (p->history_count == FRAME_PACER_HISTORY) {
        p->history_head = (p->history_head + 1) % FRAME_PACER_HISTORY;
        p->history_count--;
    }
    *pacer__present(p, p->history_count++) = {t, (u8)missed, 0, 1};
}

// Share of presents in (from, to] that missed their refresh; 0 without any.
static f64 pacer__miss_rate(FramePacer *p, f64 from, f64 to, u32 *misses) {
    u32 n = 0, m = 0;
    for (u32 i = 0; i < p->history_count; i++) {
        FramePresent *e = pacer__present(p, i);
        if (!e->valid || e->time_ms <= from || e->time_ms > to) continue;
        n++;
        m += e->missed;
    }
    if (misses) *misses = m;
    return n ? (f64)m / n : 0;
}

static f64 pacer__spilled_share(FramePacer *p) {
    u32 n = 0, s = 0;
    for (u32 i = 0; i < p->history_count; i++) {
        FramePresent *e = pacer__present(p, i);
        if (!e->valid) continue;
        n++;
        s += e->spill;
    }
    return n ? (f64)s / n : 0;
}

// A present spills when the GPU frames that still fit within one extra
// refresh mostly take longer than the interval allows.
static bool pacer__newest_spills(FramePacer *p, f64 period) {
    f32 fitting[FRAME_PACER_GPU_SAMPLES];
    u32 n = 0;
    // Frames beyond this limit are left out as outliers. At 60 Hz and interval 1, times up to 33.3
    // ms count, and their 90th percentile is held against 16.7 ms.
    f64 limit = (p->interval + 1) * period;
    for (u32 i = 0; i < p->gpu_count; i++)
        if (p->gpu_ms[i] <= limit) fitting[n++] = p->gpu_ms[i];
    if (n < 10) return false;
    return pacer__percentile(p, fitting, n, 0.9) > p->interval * period;
}

// ---- interval changes ----

static void pacer__fail_probe(FramePacer *p) {
    p->probing = 0;
    p->backoff_ms[p->interval] = p->backoff_ms[p->interval] * 2 < PACER_BACKOFF_MAX_MS
                                     ? p->backoff_ms[p->interval] * 2
                                     : PACER_BACKOFF_MAX_MS;
    p->baseline_ms[p->interval] = p->probe_baseline_ms;
    p->reason = "try failed";
}

static void pacer__grow(FramePacer *p) {
    if (p->interval < FRAME_PACER_MAX_INTERVAL) p->interval++;
}

// Needs interval >= 2, which the caller checks. A clearly lighter load skips the back-off and may
// even start a new probe during a running one; otherwise the back-off of the lower interval must
// have passed.
static void pacer__try_lower(FramePacer *p, f64 now, f64 period, f64 since_change, bool have_median, f64 median) {
    u32 lower = p->interval - 1;
    f32 newest[15];
    u32 n = pacer__newest_gpu(p, 15, newest);
    // The tail needs 10% headroom: going from 2 to 1 at 60 Hz, a 90th percentile of 15 ms or more
    // is too heavy.
    bool heavy_tail = n >= 15 && pacer__percentile(p, newest, n, 0.9) >= 0.9 * lower * period;
    bool not_lighter_than_before =
        lower != p->failed_interval && have_median && median >= 0.75 * p->baseline_ms[lower];
    bool lighter = n >= 15 && !heavy_tail && !not_lighter_than_before;
    if (!lighter && (p->probing || since_change < p->backoff_ms[lower])) return;
    f64 baseline = have_median ? median : p->baseline_ms[lower];
    // Keeps the smaller value, so repeated failures only tighten what counts as lighter until a
    // probe succeeds and clears the baseline.
    p->probe_baseline_ms = baseline < p->baseline_ms[lower] ? baseline : p->baseline_ms[lower];
    p->probing = 1;
    p->probe_not_lighter = !lighter;
    p->probe_start_ms = now;
    p->probe_frames = 0;
    p->probe_spills = 0;
    p->interval = lower;
    p->reason = lighter ? "lighter" : "try";
}

bool frame_pacer_step(FramePacer *p, f64 now, u32 refreshes) {
    if (!p->has_first_sample) {
        p->has_first_sample = 1;
        p->first_sample_ms = now;
    }
    p->last_sample_ms = now;
    // Moving last_change_ms along here makes the later waiting times start at the first usable
    // sample.
    if (now - p->first_sample_ms < 1000 || !p->refresh_known || refreshes == 0) {
        p->last_change_ms = now;
        return false;
    }
    f64 period = p->refresh_ms;
    u32 k = min_u32(refreshes, 16);
    // Adds one entry per elapsed refresh, at most 16, with those past the interval marked missed.
    // At interval 1, three refreshes give one on-time entry and two misses.
    for (u32 i = 0; i < k; i++) pacer__add_present(p, now - (k - 1 - i) * period, i >= p->interval);

    u32 misses_last_second = 0;
    f64 m1 = pacer__miss_rate(p, now - 1000, now, &misses_last_second);
    f64 m2 = pacer__miss_rate(p, now - 2000, now - 1000, nullptr);
    bool have_median = p->gpu_count >= 10;
    f64 median = have_median ? pacer__percentile(p, p->gpu_ms, p->gpu_count, 0.5) : 0;
    f64 since = now - p->last_change_ms;
    // Misses alone change nothing while the GPU median fits the interval, as a higher interval is
    // meant for GPU load. A running probe is judged more strictly, at 5% instead of 20% after one
    // second.
    bool too_slow = have_median && median >= p->interval * period &&
                    ((since >= 1000 && (m1 > 0.2 || (p->probing && m1 > 0.05))) ||
                     (since >= 2000 && m1 > 0.05 && m2 > 0.05));
    bool spill = pacer__newest_spills(p, period);
    pacer__present(p, p->history_count - 1)->spill = spill;
    if (p->probing) {
        p->probe_frames++;
        p->probe_spills += spill;
    }
    // Spills may raise the interval only if the next one still reaches 39.5 fps: 120 Hz going from
    // 1 to 2 gives 60, while 60 Hz would drop to 30.
    bool spilling = 1000.0 / ((p->interval + 1) * period) >= 39.5 && since >= 2000 && pacer__spilled_share(p) >= 0.8;

    u32 before = p->interval;
    if (too_slow || spilling) {
        if (p->probing) {
            pacer__fail_probe(p);
        } else {
            // Lets pacer__try_lower skip the baseline comparison for the interval just given up.
            p->failed_interval = p->interval;
            p->reason = spilling ? "spilling" : "misses";
        }
        pacer__grow(p);
    } else if (p->probing && now - p->probe_start_ms >= 10000) {
        // A probe of 600 frames passes with fewer than 120 spills. The interval then stays as it
        // is, so the step reports no change.
        if (p->probe_spills < 0.2 * p->probe_frames) {
            p->probing = 0;
            p->backoff_ms[p->interval] = PACER_BACKOFF_START_MS;
            p->baseline_ms[p->interval] = PACER_NO_BASELINE;
            p->failed_interval = 0;
        } else {
            pacer__fail_probe(p);
            pacer__grow(p);
        }
    } else if (p->interval >= 2 && misses_last_second == 0) {
        pacer__try_lower(p, now, period, since, have_median, median);
    }
    // Also covers pacer__grow at the maximum, where nothing moved.
    if (p->interval == before) return false;
    p->last_change_ms = now;
    return true;
}

void engine_apply_frame_pacing() {
    FramePacer *p = &g_pacer;
    if (p->disabled) return;
    if (!p->started) {
        p->started = 1;
        // Doubles as the test for whether the backend supports present intervals.
        if (!gpu_set_swap_interval(1)) {
            LOG_WARN("engine",
                     "frame pacing: STEADY needs vsync and a backend with a present interval (vulkan); running uncapped");
            p->disabled = 1;
            return;
        }
    }
    f64 now = os_ns_to_ms(os_now_ns());
    if (p->last_rate_query_ms == 0 || now - p->last_rate_query_ms >= 1000) {
        p->last_rate_query_ms = now;
        f32 hz = entrypoint_refresh_rate();
        // An unusable rate keeps the last known period; until one is known, the step makes no
        // decisions.
        if (hz > 1) {
            p->refresh_ms = 1000.0 / hz;
            p->refresh_known = 1;
        }
    }
    frame_pacer_add_gpu_time(p, (f32)gpu_frame_gpu_time_ms());
    if (!frame_pacer_step(p, now, gpu_refreshes_per_present())) return;
    gpu_set_swap_interval(p->interval);
    LOG_INFO("engine", "frame pacing: every % refresh(es) of % ms, % fps (%)", p->interval, p->refresh_ms,
             1000.0 / (p->interval * p->refresh_ms), p->reason);
}

WindowPause window_frame_pause(u64 took_us, u64 refresh_us, u64 idle_period_us, b32 idle, u64 wake_in_ns) {
    u64 wake_us = wake_in_ns == ~0ull ? ~0ull : wake_in_ns / 1000;
    // With a 16000 us refresh and 2000 us taken, a change due in 100 ms waits up to 98000 us for
    // events, if the idle period is longer; one due in 10 ms takes the busy path and sleeps 14000
    // us.
    if (idle && wake_us > refresh_us) {
        u64 until_us = wake_us < idle_period_us ? wake_us : idle_period_us;
        return {took_us < until_us ? until_us - took_us : 0, 1};
    }
    return {took_us < refresh_us ? refresh_us - took_us : 0, 0};
}
