// A fixed-capacity byte ring: storage is allocated once, pushes and pops never allocate.
// Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace box {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity);

  // Stores min(n, room()) bytes at the tail and returns that count; never overwrites.
  size_t push(const uint8_t* data, size_t n);
  // Removes min(n, size()) bytes from the head into out and returns that count.
  size_t pop(uint8_t* out, size_t n);
  // Removes one byte; false when empty.
  bool pop_one(uint8_t* out);

  size_t size() const { return count_; }
  size_t capacity() const { return storage_.size(); }
  size_t room() const { return storage_.size() - count_; }
  void clear() { head_ = count_ = 0; }

 private:
  std::vector<uint8_t> storage_;
  size_t head_ = 0;   // index of the oldest byte
  size_t count_ = 0;  // bytes held
};

}  // namespace box
