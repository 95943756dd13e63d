#include "box/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace box {

ByteRing::ByteRing(size_t capacity) : storage_(capacity) {}

size_t ByteRing::push(const uint8_t* data, size_t n) {
  const size_t cap = storage_.size();
  n = std::min(n, room());
  if (n == 0) return 0;
  const size_t tail = (head_ + count_) % cap;
  const size_t first = std::min(n, cap - tail);
  std::memcpy(storage_.data() + tail, data, first);
  std::memcpy(storage_.data(), data + first, n - first);
  count_ += n;
  return n;
}

size_t ByteRing::pop(uint8_t* out, size_t n) {
  const size_t cap = storage_.size();
  n = std::min(n, count_);
  if (n == 0) return 0;
  const size_t first = std::min(n, cap - head_);
  std::memcpy(out, storage_.data() + head_, first);
  std::memcpy(out + first, storage_.data(), n - first);
  head_ = (head_ + n) % cap;
  count_ -= n;
  return n;
}

bool ByteRing::pop_one(uint8_t* out) {
  if (count_ == 0) return false;
  *out = storage_[head_];
  head_ = (head_ + 1) % storage_.size();
  --count_;
  return true;
}

}  // namespace box
