// G.711 A-law, the 8-bit sample format of the box's streams. Tests and tools use it to turn
// 16-bit linear samples into what travels on the wire and back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace box {

// A-law code of one 16-bit linear sample (the 13 significant bits of G.711; the low 3 are
// dropped). 0 encodes as 0xD5, the code of silence.
uint8_t alaw_encode(int16_t linear);

// The linear value a code stands for: the middle of its quantisation interval, scaled to 16 bits
// (0xD5 -> 8, 0x55 -> -8, 0xAA -> 32256, 0x2A -> -32256).
int16_t alaw_decode(uint8_t code);

// Block forms: n samples from `in` to `out` (the two may not overlap).
void alaw_encode(const int16_t* in, uint8_t* out, size_t n);
void alaw_decode(const uint8_t* in, int16_t* out, size_t n);

}  // namespace box
