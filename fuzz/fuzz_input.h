// Reading a fuzz input as a program: small integers, choices and byte runs taken from the front
// of the input, zeros once it is used up (so every input, however short, is a whole program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zqfuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  int32_t i32() { return int32_t(u32()); }
  bool flag() { return byte() & 1; }
  // 0 to n - 1 (n > 0).
  uint32_t below(uint32_t n) { return n <= 256 ? byte() % n : u32() % n; }
  // lo to hi inclusive.
  int32_t range(int32_t lo, int32_t hi) { return lo + int32_t(below(uint32_t(hi - lo + 1))); }
  // Up to n bytes, as many as are left.
  std::vector<uint8_t> bytes(size_t n) {
    size_t take = n < left() ? n : left();
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return v;
  }
  // A length that is mostly small, sometimes at the edges of what a caller may pass.
  uint32_t length(uint32_t typical_max) {
    switch (byte() % 8) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return typical_max;
    case 3:
      return typical_max + 1;
    default:
      return below(typical_max + 2);
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zqfuzz
