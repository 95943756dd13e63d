// Call-progress tone detector: block decision, burst and gap bookkeeping, timing tests.
#include "tone_detector.h"

#include <cstdint>
#include <limits>

#include "dsp_kernels.h"
#include "goertzel.h"
#include "release_2600.h"

#ifdef SIGVOX_RELEASE_2600
// Release 2.6.0.0 decides tone by level and lets a cycle stray (below); what it does not use of
// this file stays uncalled there.
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

namespace {

constexpr int cp_filters = 3;           // 350, 400, 450 Hz
constexpr float spread_floor = 4.0e8f;  // energy floor when two filters share the tone
constexpr float spread_ratio = 4.0f;    // tone share factor then
constexpr float single_floor = 8.0e8f;  // energy floor when one filter holds the tone
constexpr float single_ratio = 2.0f;    // tone share factor then
constexpr float spread_factor = 4.0f;   // a filter within 1/4 of the strongest shares it
constexpr float share_scale = 100.0f;   // the block energy is weighed ×100 against F
constexpr int32_t samples_per_ms = 8;   // 8000 Hz
constexpr int64_t within_percent = 20;  // a value this close to the mean is regular
// Lengths only grow; a line left quiet (or in tone) for weeks stops at the top instead of
// wrapping to a negative length.
int32_t add_ms(int32_t total, int32_t ms) {
  const int64_t sum = static_cast<int64_t>(total) + ms;
  return sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(sum);
}

// Mean of the last n entries (n ≥ 1), truncated toward zero. The sum is formed wide so that
// lengths near the top cannot overflow it.
int32_t history_mean(const int32_t *history, int32_t n) {
  int64_t sum = 0;
  for (int32_t i = tone_history_len - n; i < tone_history_len; ++i) sum += history[i];
  return static_cast<int32_t>(sum / n);
}

bool within_20_percent(int32_t v, int32_t mean) {
  const int64_t t = static_cast<int64_t>(mean) * within_percent / 100;
  const int64_t d = static_cast<int64_t>(v) - mean;
  return (d < 0 ? -d : d) <= t;
}

bool all_within(const int32_t *history, int32_t n, int32_t mean) {
  for (int32_t i = tone_history_len - n; i < tone_history_len; ++i) {
    if (!within_20_percent(history[i], mean)) return false;
  }
  return true;
}

#ifdef SIGVOX_RELEASE_2600
// All the window's entries but at most one within 20 % of the mean.
bool most_within(const int32_t *history, int32_t n, int32_t mean) {
  int32_t within = 0;
  for (int32_t i = tone_history_len - n; i < tone_history_len; ++i) {
    if (within_20_percent(history[i], mean)) within += 1;
  }
  return within >= n - 1;
}
#endif

bool in_range(int32_t v, uint16_t lower, uint16_t upper) {
  return static_cast<int32_t>(lower) <= v && v <= static_cast<int32_t>(upper);
}

// Block energy and the three cp filters over one call's samples.
void run_cp_filters(dtmf_state *s, const int16_t *samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int16_t x = samples[i];
    s->cp_energy += static_cast<float>(static_cast<int32_t>(x) * x);
    for (goertzel_filter &f : s->cp) goertzel_step(&f, x);
  }
}

}  // namespace

int32_t tone_window(uint16_t count) {
  return count > tone_history_len ? tone_history_len : static_cast<int32_t>(count);
}

void tone_history_push(int32_t *history, uint16_t count, int32_t v) {
  const int32_t w = tone_window(count);
  for (int32_t i = tone_history_len + 1 - w; i < tone_history_len; ++i) history[i - 1] = history[i];
  history[tone_history_len - 1] = v;
}

namespace {

// The verdict on the three filters' energies F and the block energy.
bool tone_verdict(const float F[cp_filters], float energy) {
  int m = 0;
  for (int k = 1; k < cp_filters; ++k) {
    if (F[k] > F[m]) m = k;
  }

  bool spread = false;
  for (int j = 0; j < cp_filters; ++j) {
    if (j != m && spread_factor * F[j] > F[m]) spread = true;
  }
  const float T = spread ? spread_floor : single_floor;
  const float h = spread ? spread_ratio : single_ratio;

  // Rounded to float on its own, as the threshold was tuned with.
  const float share = static_cast<float>(share_scale * energy);
  return F[m] >= T && h * F[m] >= share;
}

bool cp_filters_reset(const dtmf_state *s) {
  for (const goertzel_filter &f : s->cp) {
    if (f.s1 != 0 || f.s2 != 0 || f.shift != 0) return false;
  }
  return true;
}

}  // namespace

bool tone_block_decision_reference(dtmf_state *s, const int16_t *samples, int32_t count) {
#ifdef SIGVOX_RELEASE_2600
  return tone2600_block_decision(samples, count);  // the block's level alone
#endif
  s->cp_energy = 0.0f;
  if (samples == nullptr || count <= 0) return false;
  run_cp_filters(s, samples, count);

  float F[cp_filters];
  for (int k = 0; k < cp_filters; ++k) {
    F[k] = goertzel_energy(&s->cp[k]);
    goertzel_reset(&s->cp[k]);
  }
  return tone_verdict(F, s->cp_energy);
}

bool tone_block_decision(dtmf_state *s, const int16_t *samples, int32_t count) {
#ifdef SIGVOX_RELEASE_2600
  return tone2600_block_decision(samples, count);
#endif
  // The filters start from reset, as they always do between calls: then they run as three lanes
  // of a bank, the block energy beside them, and stay reset.
  if (samples == nullptr || count <= 0 || !cp_filters_reset(s)) {
    return tone_block_decision_reference(s, samples, count);
  }
  goertzel_bank_job job;
  job.samples = samples;
  for (int32_t &c : job.coef) c = 0;
  for (int k = 0; k < cp_filters; ++k) job.coef[k] = s->cp[k].coef;
  job.square_sum_wanted = true;
  dsp_active().goertzel_bank(&job, 1, count);
  s->cp_energy = job.square_sum;
  return tone_verdict(job.energy, s->cp_energy);
}

void tone_track(tone_state *t, bool tone, int32_t count) {
  const int32_t ms = count > 0 ? count / samples_per_ms : 0;
  if (tone) {
    t->burst_ms = add_ms(t->burst_ms, ms);
    if (t->gap_ms != 0) tone_history_push(t->cycle_off, t->params.cycle_count, t->gap_ms);
    if (t->long_reported == 0) t->long_ms = t->burst_ms;
    t->gap_ms = 0;
  } else {
    t->gap_ms = add_ms(t->gap_ms, ms);
    if (t->burst_ms != 0) {
      tone_history_push(t->cycle_on, t->params.cycle_count, t->burst_ms);
      tone_history_push(t->burst_hist, t->params.burst_count, t->burst_ms);
      t->long_ms = 0;
      t->last_burst_ms = t->burst_ms;
      t->cycle_pending = 1;
      t->burst_pending = 1;
      t->single_pending = 1;
      t->long_reported = 0;
    }
    t->burst_ms = 0;
  }
}

bool long_tone_test(tone_state *t) {
  if (t->long_ms < static_cast<int32_t>(t->params.long_min)) return false;
  t->long_ms = 0;
  t->long_reported = 1;
  return true;
}

bool cycle_test(const tone_state *t) {
  if (!t->cycle_pending) return false;
  const int32_t n = tone_window(t->params.cycle_count);
  if (n == 0) return false;
  const int32_t mean_on = history_mean(t->cycle_on, n);
  const int32_t mean_off = history_mean(t->cycle_off, n);
#ifdef SIGVOX_RELEASE_2600
  // Release 2.6.0.0: one burst and one gap of the window may stray.
  return most_within(t->cycle_on, n, mean_on) && most_within(t->cycle_off, n, mean_off) &&
         in_range(mean_on, t->params.cycle_min, t->params.cycle_max) &&
         in_range(mean_off, t->params.cycle_min, t->params.cycle_max);
#endif
  return all_within(t->cycle_on, n, mean_on) && all_within(t->cycle_off, n, mean_off) &&
         in_range(mean_on, t->params.cycle_min, t->params.cycle_max) &&
         in_range(mean_off, t->params.cycle_min, t->params.cycle_max);
}

bool burst_test(const tone_state *t) {
  if (!t->burst_pending) return false;
  const int32_t m = tone_window(t->params.burst_count);
  if (m == 0) return false;
  const int32_t mean = history_mean(t->burst_hist, m);
  int32_t regular = 0;
  for (int32_t i = tone_history_len - m; i < tone_history_len; ++i) {
    if (within_20_percent(t->burst_hist[i], mean)) regular += 1;
  }
  // One burst of the window may stray: a cadence with a clipped first burst still counts.
  return regular >= m - 1 && in_range(mean, t->params.burst_min, t->params.burst_max);
}

bool single_test(const tone_state *t) {
  return t->single_pending && in_range(t->last_burst_ms, t->params.single_min, t->params.single_max);
}

int32_t tone_run_tests(tone_state *t) {
  int32_t result = tone_result_none;
  if (long_tone_test(t)) {
    result = tone_result_long;
  } else if (cycle_test(t)) {
    result = tone_result_cycle;
  } else if (burst_test(t)) {
    result = tone_result_bursts;
  } else if (single_test(t)) {
    result = tone_result_single;
  }
  if (result != tone_result_none) {
    t->cycle_pending = 0;
    t->burst_pending = 0;
    t->single_pending = 0;
  }
  return result;
}
