// G.711 A-law companding. A code is sign (bit 7, 1 = positive), segment (bits 6-4) and step
// (bits 3-0), with every even bit inverted on the wire (XOR 0x55) so that quiet lines still toggle
// bits. Negative inputs are folded by one's complement, which makes the code table symmetric.
#include "box/g711.h"

namespace box {

namespace {
constexpr uint8_t kEvenBitInversion = 0x55;
constexpr uint8_t kSignPositive = 0x80;
}  // namespace

uint8_t alaw_encode(int16_t linear) {
  const bool positive = linear >= 0;
  // 12-bit magnitude: 16-bit input, 13 significant bits, one of them the sign.
  unsigned magnitude = static_cast<unsigned>(positive ? linear : ~linear) >> 4;
  unsigned code;
  if (magnitude < 16) {
    code = magnitude;  // segment 0: steps of 1 (in 12-bit units), no implied leading bit
  } else {
    unsigned segment = 1;
    while (magnitude >= 32) {  // leading bit at position 4 once normalised
      magnitude >>= 1;
      ++segment;
    }
    code = (segment << 4) | (magnitude - 16);
  }
  if (positive) code |= kSignPositive;
  return static_cast<uint8_t>(code ^ kEvenBitInversion);
}

int16_t alaw_decode(uint8_t code) {
  const unsigned folded = static_cast<unsigned>(code ^ kEvenBitInversion);
  const unsigned segment = (folded >> 4) & 0x07;
  unsigned value = folded & 0x0F;
  if (segment > 0) value += 16;  // implied leading bit
  value = (value << 4) + 8;      // middle of the step, 16-bit scale
  if (segment > 1) value <<= segment - 1;
  const int v = static_cast<int>(value);
  return static_cast<int16_t>((folded & kSignPositive) ? v : -v);
}

void alaw_encode(const int16_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = alaw_encode(in[i]);
}

void alaw_decode(const uint8_t* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = alaw_decode(in[i]);
}

}  // namespace box
