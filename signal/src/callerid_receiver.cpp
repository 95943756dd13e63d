// Caller-ID receiver: demodulator, bit recoverer and framer, phase handlers.
#include "callerid_receiver.h"

#include <cstring>

#include "dsp_kernels.h"
#include "signal_dbg.h"

namespace {

// Passband about 1000 to 2300 Hz; unity at 1500 to 1700 Hz for the doubled input after >> 16.
constexpr int16_t bp_coef[callerid_bp_taps] = {51,   93,    -79,   -204, -11,   -228, -474,  751,   1363, -72, 612,
                                               1415, -4555, -7867, 3105, 12252, 3105, -7867, -4555, 1415, 612, -72,
                                               1363, 751,   -474,  -228, -11,   -204, -79,   93,    51};

// Passes below about 1000 Hz: keeps the discriminator's mean, drops its double-frequency term.
constexpr int16_t lp_coef[callerid_lp_taps] = {-250,  -958,  -1899, -2624, -2125, 307,   4721,  10015, 14379, 16064,
                                               14379, 10015, 4721,  307,   -2125, -2624, -1899, -958,  -250};

// Second-order all-pass (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), in units of 1/4096:
// 57° lag at 1200 Hz and 130° at 2200 Hz, so input times output is positive for mark.
constexpr int32_t ap_a1 = 2317;
constexpr int32_t ap_a2 = 655;

// Shifts a new value in at the front of a history; the oldest drops out.
template <int N>
void push_front(int16_t (&hist)[N], int16_t v) {
  std::memmove(hist + 1, hist, sizeof hist[0] * (N - 1));
  hist[0] = v;
}

// Sum of coefficient × history value, wrapping in 32 bits.
template <int N>
int32_t fir_sum(const int16_t (&coef)[N], const int16_t (&hist)[N]) {
  int32_t sum = 0;
  for (int i = 0; i < N; ++i) {
    sum = wrap32(static_cast<int64_t>(sum) + static_cast<int32_t>(coef[i]) * hist[i]);
  }
  return sum;
}

// The upper 16 bits of the gain accumulator, read unsigned.
uint16_t gain_word(int32_t gain) { return static_cast<uint16_t>(static_cast<uint32_t>(gain) >> 16); }

// |t| in 32 bits: the most negative value stays what it is.
int32_t abs32(int32_t t) { return t >= 0 ? t : static_cast<int32_t>(0u - static_cast<uint32_t>(t)); }

uint16_t shl16(uint16_t v, uint16_t k) { return k >= 16 ? 0 : wrapu16(static_cast<int64_t>(v) << k); }

void framer_reset(callerid_state *s) {
  s->frame_state = frame_hunt;
  s->bit_count = 0;
  s->bit_acc = 0;
  s->bit_mask = 1;
  s->level = 0;
  s->prev_level = 0;
  s->space_run = 0;
  s->mark_run = 0;
}

// A run of marks of length r has ended. Returns true when it reset the framer.
bool mark_run_ended(callerid_state *s, uint16_t r) {
  switch (s->frame_state) {
  case frame_hunt:
    return false;
  case frame_mark_wait:
    if (r >= callerid_mark_min) {
      // The mark signal is over: the next space is the message's first start bit.
      s->frame_state = frame_message;
      s->bit_mask = 1;
      s->bit_acc = 0;
      s->bit_count = 0;
    }
    return false;
  default:
    break;
  }
  if (s->frame_state == frame_seizure && r > callerid_one_bit_max) {
    framer_reset(s);  // no alternating pattern
    return true;
  }
  if (r < callerid_glitch_below) return false;
  const uint16_t bits = callerid_run_bits(r);
  for (uint16_t i = 0; i < bits; ++i) {
    s->bit_acc = static_cast<uint16_t>(s->bit_acc | s->bit_mask);
    s->bit_mask = shl16(s->bit_mask, 1);
    s->bit_count = wrapu16(s->bit_count + 1);
    if (s->bit_count >= 10) {
      // Start bit, eight data bits, stop bit: the rest of the run is stop bit and idle marks.
      s->char_latch = static_cast<uint16_t>((s->bit_acc >> 1) & 0xFF);
      s->char_ready = 1;
      s->bit_count = 0;
      s->bit_acc = 0;
      s->bit_mask = 1;
      break;
    }
  }
  return false;
}

// A run of spaces of length r has ended. Returns true when it reset the framer.
bool space_run_ended(callerid_state *s, uint16_t r) {
  if (s->frame_state == frame_mark_wait) return false;
  if (s->frame_state <= frame_seizure && r > callerid_one_bit_max) {
    framer_reset(s);
    return true;
  }
  if (r < callerid_glitch_below) return false;
  const uint16_t bits = callerid_run_bits(r);
  // Zero bits: only the count and the mask move. A space never completes a character.
  s->bit_count = wrapu16(s->bit_count + bits);
  s->bit_mask = shl16(s->bit_mask, bits);
  if (s->frame_state != frame_message) s->frame_state = frame_seizure;
  return false;
}

}  // namespace

uint16_t callerid_run_bits(uint16_t r) {
  if (r <= callerid_one_bit_max) return 1;
  const uint32_t scaled = static_cast<uint32_t>(r) * 512u;
  const uint32_t q = scaled / callerid_bit_num;
  const uint32_t rem = scaled % callerid_bit_num;
  return wrapu16(q + (rem >= static_cast<uint32_t>(callerid_bit_round) ? 1 : 0));
}

namespace {

// One gain-control step; Fsk_Agc and the block's pass share it.
inline int16_t agc_step(callerid_state *s, int16_t b) {
  const int32_t g = gain_word(s->gain);
  s->prev_carrier = s->carrier;
  // b × 32 first: it does not wait for the gain, whose chain is the demodulator's longest (the
  // compiler would otherwise shift the product, a cycle more a sample).
  int64_t b32 = static_cast<int64_t>(b) * 32;
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("" : "+r"(b32));
#endif
  int32_t t = wrap32(g * b32);
  // The upper half of t counts twice.
  t = wrap32(static_cast<int64_t>(t) + wrap32(static_cast<int64_t>(static_cast<uint32_t>(t) & 0xFFFF0000u)));
  const int16_t a = wrap16(asr(t, 16));
  const int16_t e = wrap16(
      asr(wrap32(static_cast<int64_t>(callerid_gain_target) * 65536 - static_cast<int64_t>(g) * 16384 - abs32(t)), 16));
  s->gain = wrap32(static_cast<int64_t>(s->gain) + static_cast<int32_t>(e) * 256);

  const uint16_t g_new = gain_word(s->gain);
  if (g_new > s->carrier_off_level) {
    s->carrier = 0;
  } else if (g_new < s->carrier_on_level) {
    s->carrier = 1;
  } else {
    s->carrier = s->prev_carrier;  // between the two levels: hysteresis
  }
  return a;
}

}  // namespace

int16_t Fsk_Agc(callerid_state *s, int16_t b) { return agc_step(s, b); }

namespace {

// The demodulator's steps after each FIR sum.
int16_t bandpass_output(int32_t sum) { return wrap16(asr(sum, 16)); }

// The all-pass section on the gain-controlled sample a, and the discriminator's product of
// its input and output.
int16_t allpass_product(callerid_state *s, int16_t a) {
  const int64_t acc = static_cast<int64_t>(4096) * s->ap_x2 + static_cast<int64_t>(ap_a1) * s->ap_x1 +
                      static_cast<int64_t>(ap_a2) * (static_cast<int32_t>(a) - s->ap_y2) -
                      static_cast<int64_t>(ap_a1) * s->ap_y1;
  const int16_t y = wrap16(asr(wrap32(acc), 12));
  s->ap_x2 = s->ap_x1;
  s->ap_x1 = a;
  s->ap_y2 = s->ap_y1;
  s->ap_y1 = y;
  return wrap16(asr(static_cast<int32_t>(a) * y, 16));
}

// Sums of -99 to 99 also read as mark, so silence and a fading carrier decide 1.
uint16_t lowpass_decision(int32_t sum) { return sum <= callerid_threshold ? 0 : 1; }

}  // namespace

uint16_t Fsk_Demod(callerid_state *s, int16_t sample) {
  push_front(s->bp_hist, sample);
  const int16_t a = Fsk_Agc(s, bandpass_output(fir_sum(bp_coef, s->bp_hist)));
  push_front(s->lp_hist, allpass_product(s, a));
  return lowpass_decision(fir_sum(lp_coef, s->lp_hist));
}

namespace {

// One decision into the run counters; Bit_Slicer and the block's loop share it.
inline void slicer_step(callerid_state *s, uint16_t d) {
  if (d == 0) {
    s->space_run = wrapu16(s->space_run + 1);
    s->level = 0;
    if (s->prev_level == 0) return;
    // A mark run has just ended; its length does not include this sample.
    if (mark_run_ended(s, s->mark_run)) return;
    s->prev_level = s->level;
    s->mark_run = 0;
  } else {
    s->mark_run = wrapu16(s->mark_run + 1);
    s->level = 1;
    if (s->prev_level == 1) return;
    if (space_run_ended(s, s->space_run)) return;
    s->prev_level = s->level;
    s->space_run = 0;
  }
}

}  // namespace

void Bit_Slicer(callerid_state *s, uint16_t d) { slicer_step(s, d); }

void Wait_Seiz(callerid_state *s, int32_t slot) {
  if (s->rx_char == 0x55) {
    s->seizure_count = wrapu16(s->seizure_count + 1);
    if (s->seizure_count == callerid_seizure_chars) {
      s->phase = phase_wait_cid;
      s->frame_state = frame_mark_wait;
      signal_dbg_write(slot, "Wait_Seiz: have checked the header.");
    }
  } else if (s->rx_char != 0xAA) {
    s->seizure_count = 0;  // 0xAA is the same pattern framed one bit later: the count stays
  }
}

void Wait_CID(callerid_state *s, uint8_t *message, int32_t slot) {
  switch (s->rx_char) {
  case 0x55:
  case 0xAA:
  case 0xFF:
  case 0xFD:
  case 0xF5:
  case 0xD5:
    return;  // remnants of the seizure and mark signals
  default:
    break;
  }
  s->body_count = 0;
  s->phase = phase_rcv_body;
  signal_dbg_write(slot, "Wait_CID: receive the body data ...");
  Rcv_Body(s, message);
}

void Rcv_Body(callerid_state *s, uint8_t *message) {
  s->body_count = wrapu16(s->body_count + 1);
  if (s->write_pos < callerid_message_limit) {
    message[s->write_pos] = static_cast<uint8_t>(s->rx_char);
    s->write_pos = wrapu16(s->write_pos + 1);
  }
  message[callerid_count_byte] = static_cast<uint8_t>(message[callerid_count_byte] + 1);

  const int n = static_cast<int8_t>(message[1]);  // 0 while only the type byte is stored
  const bool complete = s->body_count >= callerid_message_limit || (n >= 3 && n <= 127 && s->body_count >= n + 3);
  if (complete) {
    s->status = status_complete;
    s->demod_on = 0;
  }
}

void Get_Char(callerid_state *s, uint8_t *message, int32_t slot) {
  if (s->char_ready != 1) return;
  s->char_ready = 0;
  s->rx_char = s->char_latch;
  switch (s->phase) {
  case phase_wait_seiz:
    Wait_Seiz(s, slot);
    break;
  case phase_wait_cid:
    Wait_CID(s, message, slot);
    break;
  case phase_rcv_body:
    Rcv_Body(s, message);
    break;
  default:
    break;
  }
}

void callerid_restart(callerid_state *s, uint8_t *message) {
  std::memset(message, 0, callerid_count_byte);  // byte 255 keeps its count
  s->write_pos = 0;
  s->rx_char = 0;
  s->phase = phase_wait_seiz;
  s->status = status_restart;

  s->char_ready = 0;
  s->carrier = 0;
  s->prev_carrier = 0;
  s->char_latch = 0;
  s->gain = 0;
  std::memset(s->bp_hist, 0, sizeof s->bp_hist);
  std::memset(s->lp_hist, 0, sizeof s->lp_hist);

  s->carrier_on_level = callerid_carrier_on;
  s->carrier_off_level = callerid_carrier_off;

  s->seizure_count = 0;
  s->prev_level = 0;
  s->level = 0;
  s->space_run = 0;
  s->mark_run = 0;
  s->bit_acc = 0;
  s->frame_state = frame_hunt;
  s->bit_mask = 1;
  // bit_count is already 0: the completing character cleared it, and the demodulator has been
  // off since. The all-pass history carries over.

  s->demod_on = 1;
  s->carrier_gate = -1;
  s->status = status_receiving;
}

void callerid_next_sample(callerid_state *s) {
  s->block_pos = wrapu16(s->block_pos + 1);
  const int16_t doubled = wrap16(static_cast<int32_t>(*s->sample_ptr) * 2);  // beyond ±16383 wraps
  s->sample_ptr += 1;
  if (s->demod_on == 1) Bit_Slicer(s, Fsk_Demod(s, doubled));
}

void callerid_block_reference(callerid_state *s, uint8_t *message, int32_t slot, const int16_t *samples) {
  s->block_pos = 0;
  s->sample_ptr = samples;
  if (s->status == status_restart) callerid_restart(s, message);

  // After a restart, samples go through the demodulator alone until the carrier is seen; with
  // the gain starting at 0 that is the first sample.
  while (s->carrier_gate <= 0 && s->block_pos < callerid_block_len) {
    callerid_next_sample(s);
    if (s->carrier == 1) {
      s->carrier_gate = 1;
      signal_dbg_write(slot, "CallerID: have checked the carrier.");
      break;
    }
  }
  while (s->block_pos < callerid_block_len) {
    callerid_next_sample(s);
    Get_Char(s, message, slot);
  }
  s->sample_ptr = nullptr;  // the caller's block is not ours to keep
}

// ---- the block as the library runs it ------------------------------------------------------
//
// The same steps as callerid_block_reference, with the same results, in three passes over the
// block while the demodulator is on: both FIRs run as vector dot products over lines (the
// history oldest first, then the block's values) instead of shifting their histories per
// sample; the gain control and all-pass run first for the whole block, since nothing later in
// a sample feeds back into them; then the decisions go through the bit slicer and the phase
// handlers sample by sample. A message that ends inside the block stops the demodulator
// there: the gain control and all-pass then run again from the block's start up to that
// sample, so that their state is where the reference leaves it.

namespace {

constexpr int bp_line_taps = fir_i16_taps;  // band-pass taps, padded with a zero
constexpr int lp_line_taps = 32;            // low-pass taps, padded with zeros

// The coefficients in line order (the oldest sample's first), padded with zeros.
template <int Taps, int N>
struct line_coefs {
  int16_t c[Taps];
  constexpr explicit line_coefs(const int16_t (&coef)[N]) : c{} {
    for (int j = 0; j < Taps; ++j) c[j] = j < N ? coef[N - 1 - j] : 0;
  }
};
constexpr line_coefs<bp_line_taps, callerid_bp_taps> bp_line_coefs(bp_coef);
constexpr line_coefs<lp_line_taps, callerid_lp_taps> lp_line_coefs(lp_coef);

struct fir_lines {
  int16_t bp[callerid_bp_taps + callerid_block_len + 1];
  int16_t lp[callerid_lp_taps + callerid_block_len + lp_line_taps - callerid_lp_taps];
  int32_t bp_sum[callerid_block_len];
  int32_t lp_sum[callerid_block_len];
  uint8_t carrier[callerid_block_len];  // the carrier flag after each sample
};

// The state the gain control and all-pass change.
struct agc_state {
  int32_t gain;
  uint16_t carrier, prev_carrier;
  int16_t ap_x1, ap_x2, ap_y1, ap_y2;
};

agc_state agc_save(const callerid_state *s) {
  return {s->gain, s->carrier, s->prev_carrier, s->ap_x1, s->ap_x2, s->ap_y1, s->ap_y2};
}

void agc_restore(callerid_state *s, const agc_state &a) {
  s->gain = a.gain;
  s->carrier = a.carrier;
  s->prev_carrier = a.prev_carrier;
  s->ap_x1 = a.ap_x1;
  s->ap_x2 = a.ap_x2;
  s->ap_y1 = a.ap_y1;
  s->ap_y2 = a.ap_y2;
}

// Gain control and all-pass over samples 0 to n − 1 of the block; their products go onto the
// low-pass line.
void agc_pass(callerid_state *s, fir_lines &L, int n) {
  callerid_state w = *s;  // a copy nothing else can reach, so its fields stay in registers
  for (int t = 0; t < n; ++t) {
    const int16_t a = agc_step(&w, bandpass_output(L.bp_sum[t]));
    L.lp[callerid_lp_taps + t] = allpass_product(&w, a);
    L.carrier[t] = static_cast<uint8_t>(w.carrier);
  }
  agc_restore(s, agc_save(&w));
}

void demodulate_block(const dsp_kernels &k, callerid_state *s, const int16_t *samples, fir_lines &L) {
  for (int i = 0; i < callerid_bp_taps; ++i) L.bp[i] = s->bp_hist[callerid_bp_taps - 1 - i];
  for (int t = 0; t < callerid_block_len; ++t) {
    L.bp[callerid_bp_taps + t] = wrap16(static_cast<int32_t>(samples[t]) * 2);  // beyond ±16383 wraps
  }
  L.bp[callerid_bp_taps + callerid_block_len] = 0;
  // Output t sums the 31 values ending at line position 31 + t.
  k.fir_i16(bp_line_coefs.c, L.bp + 1, bp_line_taps, L.bp_sum, callerid_block_len);

  for (int i = 0; i < callerid_lp_taps; ++i) L.lp[i] = s->lp_hist[callerid_lp_taps - 1 - i];
  for (int i = callerid_lp_taps + callerid_block_len; i < static_cast<int>(sizeof L.lp / sizeof L.lp[0]); ++i)
    L.lp[i] = 0;
  agc_pass(s, L, callerid_block_len);
  k.fir_i16(lp_line_coefs.c, L.lp + 1, lp_line_taps, L.lp_sum, callerid_block_len);
}

// The block's low-pass decisions, bit t of the pair for sample t.
struct decision_bits {
  uint64_t word[callerid_block_len / 64];
  // The first sample from t on whose decision is not d (0 or 1), or the block's length.
  int next_other(int t, uint16_t d) const {
    const uint64_t flip = d == 0 ? 0 : ~uint64_t{0};
    for (int w = t / 64; w < callerid_block_len / 64; ++w) {
      uint64_t other = word[w] ^ flip;
      if (w == t / 64) other &= ~uint64_t{0} << (t % 64);
      if (other != 0) return 64 * w + __builtin_ctzll(other);
    }
    return callerid_block_len;
  }
};
static_assert(callerid_block_len % 64 == 0, "whole words of decisions");

decision_bits decisions_of(const int32_t *lp_sum) {
  decision_bits b{};
  for (int w = 0; w < callerid_block_len / 64; ++w) {
    uint64_t word = 0;
    for (int i = 0; i < 64; ++i) word |= static_cast<uint64_t>(lowpass_decision(lp_sum[64 * w + i])) << i;
    b.word[w] = word;
  }
  return b;
}

// The histories as the reference keeps them, newest first, after n samples of the block.
void histories_back(callerid_state *s, const fir_lines &L, int n) {
  for (int i = 0; i < callerid_bp_taps; ++i) s->bp_hist[i] = L.bp[callerid_bp_taps - 1 + n - i];
  for (int i = 0; i < callerid_lp_taps; ++i) s->lp_hist[i] = L.lp[callerid_lp_taps - 1 + n - i];
}

}  // namespace

void callerid_block(callerid_state *s, uint8_t *message, int32_t slot, const int16_t *samples) {
  if (s->status != status_restart && s->demod_on != 1) {
    // Nothing to demodulate: the reference's loop only counts the samples.
    callerid_block_reference(s, message, slot, samples);
    return;
  }
  if (s->status == status_restart) callerid_restart(s, message);

  const dsp_kernels &k = dsp_active();
  fir_lines L;
  const agc_state start = agc_save(s);
  demodulate_block(k, s, samples, L);
  const agc_state end = agc_save(s);
  agc_restore(s, start);

  // The reference's two loops, the demodulator's results taken from the passes above; the
  // gain control's state is the block's start state until the loops are done.
  int demodulated = 0;
  // The reference moves block_pos and sample_ptr on at every sample; nothing reads them in
  // between, so they are set once at the end.
  auto next_sample = [&](int t) {
    if (s->demod_on == 1) {
      slicer_step(s, lowpass_decision(L.lp_sum[t]));
      demodulated = t + 1;
    }
  };
  int t = 0;
  bool carrier_seen = false;
  while (s->carrier_gate <= 0 && t < callerid_block_len) {
    next_sample(t);
    if (L.carrier[t] == 1) {
      carrier_seen = true;
      ++t;
      break;
    }
    ++t;
  }
  if (carrier_seen) {
    s->carrier_gate = 1;
    signal_dbg_write(slot, "CallerID: have checked the carrier.");
  }
  // A decision equal to the last one (prev_level 0 or 1) only lengthens the run and leaves no
  // character: a stretch of them is taken at once, from the decisions as bits.
  const decision_bits bits = decisions_of(L.lp_sum);
  while (t < callerid_block_len) {
    if (s->demod_on == 1 && s->char_ready != 1 && (s->prev_level == 0 || s->prev_level == 1)) {
      const int run_end = bits.next_other(t, s->prev_level);
      if (run_end > t) {
        uint16_t &run = s->prev_level == 0 ? s->space_run : s->mark_run;
        run = wrapu16(run + (run_end - t));
        s->level = s->prev_level;
        demodulated = run_end;
        t = run_end;
        continue;
      }
    }
    next_sample(t);
    if (s->char_ready == 1) Get_Char(s, message, slot);  // which does nothing otherwise
    ++t;
  }

  if (demodulated == callerid_block_len) {
    agc_restore(s, end);
  } else {
    agc_pass(s, L, demodulated);  // from the start state, up to where the message ended
  }
  histories_back(s, L, demodulated);
  s->block_pos = callerid_block_len;  // every sample was taken
  s->sample_ptr = nullptr;            // the caller's block is not ours to keep
}
