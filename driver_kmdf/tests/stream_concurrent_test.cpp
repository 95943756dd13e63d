// The streams under load on the real host-controller thread (frames in real time): one thread
// reads, one writes, one starts and stops both streams, and the box is unplugged while reads
// and writes go on. Every recorded byte arrives once and in order, every played byte is one that
// was written, in order, and after the unplug every request is refused.
#include <atomic>
#include <map>
#include <chrono>
#include <thread>

#include "stream_support.h"

namespace {

using zqtest::interleaved;
using zqtest::line_bytes;
using zqtest::Reply;
using zqtest::StreamTest;

class ConcurrentStreamTest : public StreamTest {
 protected:
  sim::ClockMode clock() const override { return sim::ClockMode::kRealTime; }
};

// Play bytes that are never A-law silence, so that what a line played can be told apart from
// the silence of a dry FIFO.
// They follow no short period, so four in a row tell where in the written stream they stand.
uint8_t play_byte(uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  const uint8_t b = uint8_t(x >> 56);
  return b == box::kAlawSilence ? 0x01 : b;
}

TEST_F(ConcurrentStreamTest, ReadsWritesStartsStopsAndUnplugLoseNothingTheFifosKeep) {
  constexpr size_t pairs = 60 * 8000;  // more than the test runs
  box().set_alaw(0, line_bytes(0, pairs));
  box().set_alaw(1, line_bytes(1, pairs));
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);

  std::atomic<bool> controlling{true};
  std::atomic<bool> unplugging{false};
  std::atomic<bool> done{false};
  std::vector<uint8_t> recorded;
  std::vector<uint8_t> written;  // in the order the driver took them
  std::atomic<int> refused_reads{0};
  std::atomic<int> refused_writes{0};
  std::atomic<int> play_starts{0};

  std::thread reader([&] {
    std::vector<uint8_t> part;
    while (!done) {
      Reply r = read(4096, &part);
      if (r.status == STATUS_SUCCESS) {
        recorded.insert(recorded.end(), part.begin(), part.end());
        if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        // The driver refuses once a completion has seen the box gone; the framework once the
        // PnP manager has told it.
        EXPECT_TRUE(r.status == STATUS_UNSUCCESSFUL || r.status == STATUS_INVALID_DEVICE_STATE) << std::hex << r.status;
        EXPECT_TRUE(unplugging.load());
        ++refused_reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::thread writer([&] {
    uint64_t next = 0;
    while (!done) {
      std::vector<uint8_t> chunk(1 + 240);
      chunk[0] = 0;
      for (size_t i = 1; i < chunk.size(); ++i) chunk[i] = play_byte(next + i - 1);
      Reply r = write_raw(chunk);
      if (r.status == STATUS_SUCCESS && r.information == 240) {
        written.insert(written.end(), chunk.begin() + 1, chunk.end());
        next += 240;
      } else if (r.status != STATUS_SUCCESS) {
        ++refused_writes;  // full FIFO, or the box has gone
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread controller([&] {
    for (int cycle = 0; controlling; ++cycle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + 7 * (cycle % 5)));
      EXPECT_EQ(stop_record(), STATUS_SUCCESS);
      if (cycle % 3 == 0) {
        EXPECT_EQ(stop_play(), STATUS_SUCCESS);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 4 == 0 ? 1 : 15));  // sometimes mid-drain
      EXPECT_EQ(start_record(), STATUS_SUCCESS);
      if (cycle % 3 == 0) {
        EXPECT_EQ(start_play(), STATUS_SUCCESS);
        ++play_starts;
      }
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  controlling = false;
  controller.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unplugging = true;
  machine().unplug(port());
  machine().settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  reader.join();
  writer.join();

  // The record stream: exactly the lines' bytes from the first, as far as they came.
  ASSERT_GT(recorded.size(), 8000u);
  const std::vector<uint8_t> sent = interleaved(pairs);
  ASSERT_LE(recorded.size(), sent.size());
  EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), sent.begin()))
      << "recorded bytes lost, doubled or out of order";

  // The play stream: line 0 carried written bytes in order (starts empty the FIFO of what was
  // not played yet), line 1 silence only.
  // Line 0 carried written bytes only, in runs of consecutive written bytes. A run ends where a
  // start emptied the FIFO of what had not been played yet, and, at a start, where the set-up's
  // transfers and the first resent one may leave in the other order than they were filled.
  std::vector<uint8_t> sound;
  for (uint8_t b : box().take_played(0)) {
    if (b != box::kAlawSilence) sound.push_back(b);
  }
  ASSERT_GT(sound.size(), 1000u);
  auto window = [](const std::vector<uint8_t>& v, size_t i) {
    return uint32_t(v[i]) | uint32_t(v[i + 1]) << 8 | uint32_t(v[i + 2]) << 16 | uint32_t(v[i + 3]) << 24;
  };
  std::map<uint32_t, size_t> where;  // four written bytes -> the index of the first
  for (size_t i = 0; i + 4 <= written.size(); ++i) where.emplace(window(written, i), i);
  size_t runs = 0, at = 0;
  for (size_t k = 0; k < sound.size(); ++k, ++at) {
    if (k > 0 && at < written.size() && written[at] == sound[k]) continue;
    ASSERT_LE(k + 4, sound.size()) << "the line's last sounds were never written";
    auto w = where.find(window(sound, k));
    ASSERT_NE(w, where.end()) << "line 0 played bytes that were never written, at " << k << " of " << sound.size();
    at = w->second;
    ++runs;
  }
  EXPECT_LE(runs, 1 + 3 * size_t(play_starts.load()));

  const std::vector<uint8_t> line1 = box().take_played(1);
  EXPECT_EQ(std::count(line1.begin(), line1.end(), box::kAlawSilence), long(line1.size()));

  // After the unplug: the driver saw the box go, and everything is refused.
  EXPECT_GT(refused_reads.load(), 0);
  EXPECT_TRUE(context()->device_moved);
  std::vector<uint8_t> out;
  EXPECT_FALSE(NT_SUCCESS(read(100, &out).status));
  EXPECT_FALSE(NT_SUCCESS(write(0, {1, 2, 3}).status));
  EXPECT_FALSE(NT_SUCCESS(control(ZQ_USB_R_IOCTL_START_RECORD).status));
  EXPECT_EQ(in_flight(), 0u);
}

// Stops and starts faster than a transfer lasts: sub-requests of many starts are in flight at
// once, each releasing itself against its own bookkeeping, while the newest start replaces the
// stream's. A port reset then ends both streams: once what it cancelled has drained, no
// bookkeeping of any start is left, and a new start streams with four transfers each.
TEST_F(ConcurrentStreamTest, StartsFasterThanTransfersDrainKeepEachStartsBookkeepingApart) {
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  for (int cycle = 0; cycle < 400; ++cycle) {
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    ASSERT_EQ(stop_play(), STATUS_SUCCESS);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    if (cycle % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  ASSERT_EQ(control(ZQ_USB_R_IOCTL_RESET_DEVICE).status, STATUS_SUCCESS);
  ASSERT_TRUE(machine().run_until([&] { return in_flight() == 0; }, 200));
  EXPECT_FALSE(context()->recording);
  EXPECT_FALSE(context()->playing);
  size_t collections = 0;
  for (const std::string& o : sim::kmdf::objects_alive()) collections += o.rfind("WDFCOLLECTION ", 0) == 0;
  EXPECT_EQ(collections, 0u);

  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 8u);
  EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(start_play(), STATUS_DEVICE_BUSY);
}

}  // namespace
