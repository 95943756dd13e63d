#include "box/g711.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

struct Point {
  int16_t linear;
  uint8_t code;
  int16_t decoded;
};

// Reference points of the G.711 A-law tables: silence, the smallest steps, a segment edge and
// the overload points.
TEST(G711, ReferencePoints) {
  const Point points[] = {
      {0, 0xD5, 8},       {-1, 0x55, -8},       {15, 0xD5, 8},          {16, 0xD4, 24},
      {255, 0xDA, 248},   {256, 0xC5, 264},     {-256, 0x5A, -248},     {-257, 0x45, -264},
      {4095, 0x9A, 4032}, {32767, 0xAA, 32256}, {-32768, 0x2A, -32256},
  };
  for (const Point& p : points) {
    EXPECT_EQ(box::alaw_encode(p.linear), p.code) << "linear " << p.linear;
    EXPECT_EQ(box::alaw_decode(p.code), p.decoded) << "code " << int(p.code);
  }
}

// The A-law digital milliwatt: 1 kHz at 0 dBm0 sampled at pi/8 + k pi/4 gives the eight codes of
// the G.711 reference sequence.
TEST(G711, DigitalMilliwatt) {
  const double peak = 4096.0 * 8.0 * std::pow(10.0, -3.14 / 20.0);  // 0 dBm0 in 16-bit units
  const uint8_t expected[8] = {0xB4, 0xA1, 0xA1, 0xB4, 0x34, 0x21, 0x21, 0x34};
  for (int k = 0; k < 8; ++k) {
    const double x = peak * std::sin(M_PI / 8 + k * M_PI / 4);
    EXPECT_EQ(box::alaw_encode(static_cast<int16_t>(std::lround(x))), expected[k]) << "sample " << k;
  }
}

// Every code survives decode then encode; every linear value decodes to within half a step.
TEST(G711, RoundTrip) {
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    EXPECT_EQ(box::alaw_encode(box::alaw_decode(code)), code) << "code " << c;
    EXPECT_EQ(box::alaw_decode(code), -box::alaw_decode(static_cast<uint8_t>(code ^ 0x80)));
  }
  for (int x = -32768; x <= 32767; ++x) {
    const uint8_t code = box::alaw_encode(static_cast<int16_t>(x));
    const int segment = ((code ^ 0x55) >> 4) & 7;
    const int step = segment <= 1 ? 16 : 16 << (segment - 1);
    ASSERT_LE(std::abs(box::alaw_decode(code) - x), step / 2) << "linear " << x;
  }
  const int16_t in[3] = {0, 256, -32768};
  uint8_t codes[3];
  int16_t out[3];
  box::alaw_encode(in, codes, 3);
  box::alaw_decode(codes, out, 3);
  EXPECT_EQ(codes[1], 0xC5);
  EXPECT_EQ(out[2], -32256);
}

}  // namespace
