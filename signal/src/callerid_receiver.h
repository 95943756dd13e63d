// On-hook caller-ID receiver: a fixed-point 1200-baud FSK demodulator (band-pass, gain control
// with carrier detection, all-pass discriminator, low-pass, sign decision), a run-length bit
// recoverer and character framer, and the three phase handlers that find the seizure signal and
// store the message into the application's 256-byte buffer.
//
// Everything is integer arithmetic with a fixed meaning: a 16-bit field keeps the low 16 bits of
// what is stored into it, sums and products wrap modulo 2^32, and right shifts keep the sign.
// The helpers below say so in the code instead of leaving it to the compiler.
#ifndef SIGVOX_CALLERID_RECEIVER_H
#define SIGVOX_CALLERID_RECEIVER_H

#include <cstdint>

// ---- integer helpers --------------------------------------------------------------------

// Low 16 bits, read as two's complement.
constexpr int16_t wrap16(int64_t v) {
  const uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFu);
  return static_cast<int16_t>(u >= 0x8000u ? static_cast<int32_t>(u) - 0x10000 : static_cast<int32_t>(u));
}

// Low 16 bits, read unsigned.
constexpr uint16_t wrapu16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu); }

// Low 32 bits, read as two's complement.
constexpr int32_t wrap32(int64_t v) {
  const uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
  return u >= 0x80000000u ? static_cast<int32_t>(u - 0x80000000u) + INT32_MIN : static_cast<int32_t>(u);
}

// Arithmetic shift right: rounds towards minus infinity for negative values.
constexpr int32_t asr(int32_t v, int n) { return v >= 0 ? v >> n : ~(~v >> n); }

// ---- constants ---------------------------------------------------------------------------

constexpr int callerid_block_len = 128;     // samples per CallerID call (16 ms)
constexpr int callerid_buffer_size = 256;   // the application's message buffer
constexpr int callerid_count_byte = 255;    // running count of stored bytes
constexpr int callerid_message_limit = 62;  // bytes stored per message at most
constexpr int callerid_bp_taps = 31;
constexpr int callerid_lp_taps = 19;
constexpr int32_t callerid_bit_num = 3413;     // bit length 3413/512 = 6.666 samples (1200 Bd)
constexpr int32_t callerid_bit_round = 1742;   // remainder from which a run gets one bit more
constexpr uint16_t callerid_glitch_below = 4;  // runs shorter than this are dropped (samples)
constexpr uint16_t callerid_one_bit_max = 10;  // runs up to this long are one bit (samples)
#ifdef SIGVOX_RELEASE_2600
constexpr uint16_t callerid_mark_min = 200;  // release 2.6.0.0: mark signal of 25 ms
#else
constexpr uint16_t callerid_mark_min = 130;  // mark signal before the message (16.25 ms)
#endif
constexpr int callerid_seizure_chars = 10;         // 0x55 characters that make a seizure signal
constexpr int32_t callerid_threshold = -100;       // low-pass sums at or below it decide space
constexpr uint16_t callerid_carrier_on = 0x6100;   // gain word below which carrier is present
constexpr uint16_t callerid_carrier_off = 0x6500;  // gain word above which carrier is absent
constexpr int32_t callerid_gain_target = 0x2000;   // g/4 + |a| settles at this

// Receiver phases and status values.
enum : uint16_t { phase_wait_seiz = 0, phase_wait_cid = 1, phase_rcv_body = 2 };
enum : uint16_t { status_restart = 0, status_receiving = 1, status_complete = 2 };
// The bit framer's states: hunting for the seizure signal, framing its alternating bits,
// waiting out the mark signal, framing the message's characters.
enum : uint16_t { frame_hunt = 0, frame_seizure = 1, frame_mark_wait = 2, frame_message = 3 };

// One channel's receiver. A channel open clears it to zeros; the restart sets it up.
struct callerid_state {
  uint16_t phase;                     // 0 seizure hunt, 1 message wait, 2 message body
  uint16_t demod_on;                  // 1: every sample runs through the demodulator
  uint16_t status;                    // 0 restart pending, 1 receiving, 2 message complete
  uint16_t write_pos;                 // index in the message buffer of the next message byte
  uint16_t rx_char;                   // the character the phase handlers are looking at
  uint16_t prev_level;                // decision of the previous sample
  uint16_t level;                     // decision of the current sample
  uint16_t space_run;                 // samples in the current run of 0 decisions
  uint16_t mark_run;                  // samples in the current run of 1 decisions
  uint16_t bit_count;                 // bits framed of the current character
  int16_t ap_y1, ap_y2;               // all-pass output, one and two samples back
  int16_t ap_x1, ap_x2;               // all-pass input, one and two samples back
  uint16_t char_ready;                // 1: char_latch holds a character not yet handled
  uint16_t carrier;                   // carrier present, from the gain control
  uint16_t prev_carrier;              // carrier of the previous sample
  uint16_t char_latch;                // last completed character
  uint16_t carrier_on_level;          // gain word below which carrier is present
  uint16_t carrier_off_level;         // gain word above which carrier is absent
  uint16_t bit_acc;                   // bits of the current character, start bit in bit 0
  uint16_t frame_state;               // 0 hunt, 1 seizure framing, 2 mark wait, 3 message framing
  uint16_t bit_mask;                  // where the next bit goes in bit_acc
  int32_t gain;                       // gain accumulator; its upper 16 bits are the gain word
  uint16_t block_pos;                 // samples taken from the current block
  uint16_t body_count;                // message bytes stored since the message began
  int16_t carrier_gate;               // -1 until the carrier has been seen after a restart, then 1
  uint16_t seizure_count;             // seizure characters counted
  const int16_t *sample_ptr;          // next sample of the block being processed (null between blocks)
  int16_t bp_hist[callerid_bp_taps];  // band-pass input history, newest first
  int16_t lp_hist[callerid_lp_taps];  // low-pass input history, newest first
};

// ---- the receiver's steps ----------------------------------------------------------------
// `message` is the channel's 256-byte buffer, `slot` the channel number of the log lines.

// One block of callerid_block_len samples for the channel in slot (reads the family's tables).
void CallerID(int32_t slot, const int16_t *samples);

// The same on a given state and buffer.
void callerid_block(callerid_state *s, uint8_t *message, int32_t slot, const int16_t *samples);
// Its plain form, sample by sample through Fsk_Demod: what callerid_block must match, result
// for result.
void callerid_block_reference(callerid_state *s, uint8_t *message, int32_t slot, const int16_t *samples);

void callerid_restart(callerid_state *s, uint8_t *message);
void callerid_next_sample(callerid_state *s);
uint16_t Fsk_Demod(callerid_state *s, int16_t sample);
int16_t Fsk_Agc(callerid_state *s, int16_t b);
void Bit_Slicer(callerid_state *s, uint16_t d);
void Get_Char(callerid_state *s, uint8_t *message, int32_t slot);
void Wait_Seiz(callerid_state *s, int32_t slot);
void Wait_CID(callerid_state *s, uint8_t *message, int32_t slot);
void Rcv_Body(callerid_state *s, uint8_t *message);

// Bits in a run of r samples (r of 4 and more).
uint16_t callerid_run_bits(uint16_t r);

#endif
