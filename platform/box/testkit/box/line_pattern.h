// For the drivers' tests: bytes a test puts on the box's lines, never periodic over a FIFO's
// length and different per line, and the record stream they make, (line 0, line 1) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace box {

inline uint8_t line_byte(int line, uint64_t i) {
  return uint8_t(i * (line == 0 ? 7 : 13) + (i >> 8) * (line == 0 ? 3 : 5) + (i >> 16));
}

inline std::vector<uint8_t> line_bytes(int line, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = line_byte(line, i);
  return v;
}

inline std::vector<uint8_t> interleaved(size_t pairs) {
  std::vector<uint8_t> v(2 * pairs);
  for (size_t i = 0; i < pairs; ++i) {
    v[2 * i] = line_byte(0, i);
    v[2 * i + 1] = line_byte(1, i);
  }
  return v;
}

}  // namespace box
