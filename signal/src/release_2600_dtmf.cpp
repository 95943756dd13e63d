// DTMF burst validation of release 2.6.0.0 (see release_2600.h for its steps). It replaces the
// current release's burst validation and two-block validation in that build; the decision
// chain before it is the same, with that release's presence threshold.
#include "release_2600.h"

#ifdef SIGVOX_RELEASE_2600

#include "dtmf_detector.h"

namespace {

constexpr int8_t hits_ceiling = 127;  // a key held longer stops counting, as in this release

float mean_energy(const dtmf_candidate &k) {
  // Every entry in use was made with one hit; the guard keeps a cleared entry harmless.
  return k.hits > 0 ? k.energy / static_cast<float>(k.hits) : 0.0f;
}

// The entry with the most hits among those in use, the lowest index on ties; entry 0 when at
// most one is in use.
int leader(const dtmf_state *s) {
  int lead = 0;
  for (int i = 1; i < s->candidate_count; ++i) {
    if (s->candidates[i].hits > s->candidates[lead].hits) lead = i;
  }
  return lead;
}

void reset_burst(dtmf_state *s) {
  s->tone_on = 0;
  s->confirmed = 0;
  for (dtmf_candidate &c : s->candidates) {
    c.digit = 0;
    c.hits = 0;
  }
  s->candidate_count = 0;
  s->quiet_blocks = 0;
}

// A reported digit goes into the queue and its hit count into the history (the oldest of 20
// drops out).
void report(dtmf_state *s, const dtmf_candidate &k) {
  digit_queue_push(s, k.digit);
  s->hit_history[s->hit_history_next] = k.hits;
  s->hit_history_next = static_cast<int8_t>((s->hit_history_next + 1) % dtmf2600_history_capacity);
  if (s->hit_history_count < dtmf2600_history_capacity) s->hit_history_count += 1;
}

void new_candidate(dtmf_state *s, int entry, char d, int r, int c, const float C[4]) {
  dtmf_candidate &k = s->candidates[entry];
  k.digit = d;
  k.hits = 1;
  k.row = static_cast<uint8_t>(r);
  k.col = static_cast<uint8_t>(c);
  k.energy = C[c];
  s->candidate_count += 1;
  if (s->candidate_count == dtmf_candidate_slots) s->candidate_count = 0;
}

// Step 1: true when the decision counted for the entry (its hits and energy grew).
bool dtmf2600_count_hit(dtmf_candidate &k, const float C[4], int c) {
  if (!(mean_energy(k) <= dtmf2600_count_ratio * C[c])) return false;
  if (k.hits < hits_ceiling) {
    // Energy and hits stop together, so the mean stays a mean.
    k.energy += C[c];
    k.hits += 1;
  }
  return true;
}

// Step 3: entry `confirmed_entry` (not 0) has just been counted and is confirmed.
void dtmf2600_early_report(dtmf_state *s, int confirmed_entry, int32_t needed) {
  const dtmf_candidate &lead = s->candidates[leader(s)];
  if (lead.hits >= needed) report(s, lead);
  const dtmf_candidate keep = s->candidates[confirmed_entry];
  for (dtmf_candidate &k : s->candidates) {
    k.digit = 0;
    k.hits = 0;
  }
  s->candidates[0] = keep;
  s->candidate_count = 1;
}

// Step 4, in a decision without a digit while a candidate is confirmed.
void dtmf2600_tone_end(dtmf_state *s, const float C[4]) {
  const dtmf_candidate &k = s->candidates[leader(s)];
  if (mean_energy(k) > dtmf2600_end_ratio * C[k.col]) s->quiet_blocks += 1;
  if (s->quiet_blocks < dtmf2600_quiet_decisions) return;
  if (k.hits >= dtmf2600_needed_hits(s)) report(s, k);
  reset_burst(s);
}

}  // namespace

int32_t dtmf2600_needed_hits(const dtmf_state *s) {
  if (s->hit_history_count < dtmf2600_short_history) return dtmf2600_first_needed;
  int32_t sum = 0;
  for (int i = 0; i < s->hit_history_count; ++i) sum += s->hit_history[i];
  const int32_t mean = sum / s->hit_history_count;  // whole decisions, truncated
  return mean >= dtmf2600_mean_lowered_from ? mean - dtmf2600_mean_lowered_by : mean;
}

bool dtmf2600_is_confirmed(int32_t hits, int32_t needed) { return hits >= needed || hits >= dtmf2600_always_confirms; }

void dtmf2600_validate(dtmf_state *s, char d, const float R[4], const float C[4], int r, int c, int32_t pass) {
  (void)R;
  if (d != 0) {
    s->gap_on = 0;
    s->gap_samples = 0;
    s->quiet_blocks = 0;
    s->tone_on = 1;
    for (int i = 0; i < s->candidate_count; ++i) {
      dtmf_candidate &k = s->candidates[i];
      if (k.digit != d) continue;
      // A decision that does not count is lost: its digit has an entry already.
      if (!dtmf2600_count_hit(k, C, c)) return;
      const int32_t needed = dtmf2600_needed_hits(s);
      if (!dtmf2600_is_confirmed(k.hits, needed)) return;
      s->confirmed = 1;
      if (i != 0 && k.hits >= dtmf2600_early_hits) dtmf2600_early_report(s, i, needed);
      return;
    }
    new_candidate(s, s->candidate_count, d, r, c, C);
    return;
  }

  if (s->gap_on == 0) {
    s->gap_on = 1;
    s->gap_samples = dtmf_block_len;
  }
  if (s->confirmed == 0) {
    if (s->gap_samples >= dtmf2600_gap_limit && pass == 0) reset_burst(s);
    return;
  }
  dtmf2600_tone_end(s, C);
}

void dtmf2600_history_tick(dtmf_state *s) {
  if (s->hit_history_count == 0) return;  // not started
  if (s->history_calls < INT32_MAX) s->history_calls += 1;
  if (s->history_calls / (s->hit_history_count + 1) > dtmf2600_calls_per_digit) {
    s->hit_history_count = 0;
    s->hit_history_next = 0;
    s->history_calls = 0;
  }
}

#endif  // SIGVOX_RELEASE_2600
