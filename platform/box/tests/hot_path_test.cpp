// The per-frame path must not allocate: count allocations made while packets move.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "host.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// This file replaces the global allocator; GCC cannot see that the pairs below match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(HotPath, PacketsMoveWithoutAllocating) {
  box_test::FakePort port;
  box::VoiceBox vbox;
  vbox.attached(&port);
  vbox.set_alaw(0, std::vector<uint8_t>(100, 1), /*loop=*/true);
  vbox.set_linear_generator(1, [](uint64_t first, int16_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(first + i);
  });
  size_t called = 0;
  vbox.set_sink_callback(0, [&called](const uint8_t*, size_t n) { called += n; });
  vbox.fail_next_packets(box::kEndpointPlay, 3, sim::kUsbdCrc);
  vbox.fail_packets(box::kEndpointRecord, 10, 5, sim::kUsbdCrc);
  vbox.short_packets(box::kEndpointRecord, 20, 5, 4);
  vbox.unplug_at(1000);  // never reached

  uint8_t in[16];
  uint8_t out[16] = {};
  g_counting = true;
  for (uint64_t frame = 0; frame < 200; ++frame) {
    port.frame = frame;
    vbox.iso_in(box::kEndpointRecord, frame, in, sizeof in);
    vbox.iso_in(box::kEndpointEvents, frame, in, 8);
    vbox.iso_out(box::kEndpointPlay, frame, out, sizeof out);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(called, (200u - 3u) * 8u);

  // The counter itself works: the test-side calls do allocate.
  g_counting = true;
  const std::vector<uint8_t> played = vbox.take_played(0);
  g_counting = false;
  EXPECT_GT(g_allocations.load(), 0);
  EXPECT_EQ(played.size(), called);
  vbox.detached();
}

}  // namespace
