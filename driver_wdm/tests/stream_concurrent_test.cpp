// The streams under load on the real host-controller thread (frames in real time): two readers,
// a writer per channel, two threads of vendor requests and one of starts and stops of both
// streams, then the box unplugged while the requests go on. No recorded byte that the FIFO
// rules keep is lost, doubled or moved; every written sample is played once, in order; every
// control reply is the box's own; and the removal leaves nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "stream_support.h"

namespace wdmtest {
namespace {

using namespace std::chrono_literals;

// The record stream of the test: pair i is (line 0, line 1). Every 8-pair packet carries its
// number in the line-0 bytes of its first three pairs, so a read that starts at a packet (the
// FIFO moves whole packets) tells where in the stream it lies.
uint8_t record_byte(int line, uint64_t i) {
  if (line == 0) return i % 8 < 3 ? uint8_t((i / 8) >> (8 * (i % 8))) : uint8_t(i * 7 + 3);
  return uint8_t(i * 13 + (i >> 7));
}
uint8_t stream_byte(uint64_t offset) { return record_byte(int(offset % 2), offset / 2); }

// Play bytes that are never silence.
uint8_t play_byte(int channel, uint64_t i) {
  uint8_t b = uint8_t(i * (channel ? 29 : 17) + (i >> 9) + channel);
  return b == box::kAlawSilence ? 0x01 : b;
}

struct Chunk {
  uint64_t offset;  // in the record stream
  size_t size;
};

class ConcurrentStreamTest : public StreamTest {
 protected:
  sim::ClockMode clock() const override { return sim::ClockMode::kRealTime; }
};

TEST_F(ConcurrentStreamTest, ReadersWritersControlCodesStartsStopsAndUnplugLoseNothing) {
  for (int line = 0; line < 2; line++) {
    box().set_generator(line, [line](uint64_t first, uint8_t* out, size_t n) {
      for (size_t k = 0; k < n; k++) out[k] = record_byte(line, first + k);
    });
  }
  std::vector<uint8_t> dtmf(8);
  for (size_t i = 0; i < dtmf.size(); i++) dtmf[i] = uint8_t(0xA0 + i);
  box().set_dtmf_report(1, dtmf);
  box().set_status_word(0x44332211);
  std::vector<uint8_t> eeprom(8);
  for (size_t i = 0; i < eeprom.size(); i++) eeprom[i] = uint8_t(0x31 * (i + 1));
  box().load_eeprom(0x50, eeprom);

  std::mutex mu;                 // guards what the threads collect
  std::vector<uint64_t> starts;  // record stream offsets at each start of recording
  std::vector<Chunk> chunks;
  std::atomic<bool> bad_chunk{false};
  starts.push_back(0);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);

  std::atomic<bool> cycling{true}, writing{true}, unplugging{false}, done{false};
  std::atomic<int> refused{0};
  auto refusal = [&](NTSTATUS s) {
    EXPECT_TRUE(unplugging.load()) << std::hex << s;
    ++refused;
    std::this_thread::sleep_for(1ms);
  };

  std::vector<std::thread> threads;
  for (ULONG size : {4096u, 1600u}) {
    threads.emplace_back([&, size] {
      std::vector<uint8_t> part;
      uint64_t last = 0;
      while (!done) {
        Reply r = read(size, &part);
        if (r.status != STATUS_SUCCESS) {
          refusal(r.status);
          continue;
        }
        if (part.empty()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Where the bytes lie, and whether they are the stream's bytes from there on.
        const uint64_t packet = uint64_t(part[0]) | uint64_t(part[2]) << 8 | uint64_t(part[4]) << 16;
        const uint64_t offset = 16 * packet;
        bool ok = part.size() % 16 == 0 && offset >= last;
        for (size_t k = 0; ok && k < part.size(); k++) ok = part[k] == stream_byte(offset + k);
        if (!ok) bad_chunk = true;
        last = offset + part.size();
        std::lock_guard<std::mutex> l(mu);
        chunks.push_back({offset, part.size()});
      }
    });
  }
  std::vector<uint8_t> written[2];
  for (int channel = 0; channel < 2; channel++) {
    threads.emplace_back([&, channel] {
      uint64_t next = 0;
      while (!done) {
        // Once the count has stopped, writes of the channel byte alone, which store nothing.
        std::vector<uint8_t> samples(writing ? (channel ? 97 : 240) : 0);
        for (size_t k = 0; k < samples.size(); k++) samples[k] = play_byte(channel, next + k);
        Reply r = write(uint8_t(channel), samples);
        if (r.status != STATUS_SUCCESS) {
          refusal(r.status);
          continue;
        }
        EXPECT_TRUE(r.information == samples.size() || r.information == 0) << r.information;
        if (!samples.empty() && r.information == samples.size()) {
          std::lock_guard<std::mutex> l(mu);
          written[channel].insert(written[channel].end(), samples.begin(), samples.end());
          next += samples.size();
        }
        std::this_thread::sleep_for(channel ? 10ms : 35ms);  // line 1 faster than it plays, line 0 slower
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (int n = 0; !done; n++) {
        std::vector<uint8_t> out(8, 0xEE);
        ULONG_PTR info = 0;
        NTSTATUS s;
        std::vector<uint8_t> expected;
        switch ((n + t) % 4) {
        case 0:
          s = ioctl(handle(), ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, out.data(), 1, &info);
          expected = {0x16};
          break;
        case 1:
          s = ioctl(handle(), ZQ_USB_R_IOCTL_READ_STATUS, nullptr, 0, out.data(), 4, &info);
          expected = {0x11, 0x22, 0x33, 0x44};
          break;
        case 2: {
          const uint8_t line = 1;
          s = ioctl(handle(), ZQ_USB_R_IOCTL_GET_DTMF, &line, 1, out.data(), 8, &info);
          expected = dtmf;
          break;
        }
        default: {
          const uint8_t header[3] = {0x50, 0x00, 8};
          std::vector<uint8_t> in(header, header + 3);
          in.resize(8);
          s = ioctl(handle(), ZQ_USB_R_IOCTL_READ_EEPROM, in.data(), 3, in.data(), 8, &info);
          out = in;
          expected = eeprom;
          break;
        }
        }
        if (s != STATUS_SUCCESS) {
          refusal(s);
          continue;
        }
        ASSERT_EQ(info, expected.size());
        out.resize(info);
        EXPECT_EQ(out, expected);
      }
    });
  }
  std::thread cycler([&] {
    for (int cycle = 0; cycling; cycle++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25 + 7 * (cycle % 5)));
      EXPECT_EQ(stop_record(), STATUS_SUCCESS);
      if (cycle % 3 == 0) {
        EXPECT_EQ(stop_play(), STATUS_SUCCESS);
      }
      std::this_thread::sleep_for(cycle % 4 == 0 ? 1ms : 12ms);
      {
        std::lock_guard<std::mutex> l(mu);
        starts.push_back(16 * box().in_packets());  // nothing is in flight: the stop waited
      }
      EXPECT_EQ(start_record(), STATUS_SUCCESS);
      if (cycle % 3 == 0) {
        EXPECT_EQ(start_play(), STATUS_SUCCESS);
      }
      EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
    }
  });

  std::this_thread::sleep_for(1500ms);
  cycling = false;
  cycler.join();
  EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);  // both streams run
  EXPECT_EQ(start_play(), STATUS_DEVICE_BUSY);

  // The last recording runs on: the readers take every byte of it.
  std::this_thread::sleep_for(200ms);
  const uint64_t sent = 16 * box().in_packets();
  auto read_up_to = [&] {
    std::lock_guard<std::mutex> l(mu);
    uint64_t end = 0;
    for (const Chunk& c : chunks) end = std::max(end, c.offset + c.size);
    return end;
  };
  for (int i = 0; i < 5000 && read_up_to() + 16 * 40 < sent; i++) std::this_thread::sleep_for(1ms);
  // The writers stop; what they wrote plays out.
  writing = false;
  std::this_thread::sleep_for(20ms);
  std::vector<uint8_t> played[2];
  for (int i = 0; i < 5000; i++) {
    bool all = true;
    for (int c = 0; c < 2; c++) {
      for (uint8_t b : box().take_played(c)) {
        if (b != box::kAlawSilence) played[c].push_back(b);
      }
      std::lock_guard<std::mutex> l(mu);
      all = all && played[c].size() >= written[c].size();
    }
    if (all) break;
    std::this_thread::sleep_for(1ms);
  }

  unplugging = true;
  unplug();
  machine().settle();
  std::this_thread::sleep_for(30ms);
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_GT(refused.load(), 0);

  // Recorded: each read a run of the stream where it says it lies; no byte read twice; from
  // each start on, the reads took the stream's bytes without a gap until its stop discarded the
  // rest.
  EXPECT_FALSE(bad_chunk.load()) << "a read brought bytes that are not the stream's at their place";
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
  ASSERT_GT(chunks.size(), 40u);
  ASSERT_GT(starts.size(), 10u);
  size_t c = 0;
  for (size_t k = 0; k < starts.size(); k++) {
    const bool last = k + 1 == starts.size();
    const uint64_t end = last ? UINT64_MAX : starts[k + 1];
    uint64_t at = starts[k];
    for (; c < chunks.size() && chunks[c].offset < end; c++) {
      ASSERT_EQ(chunks[c].offset, at) << "recording " << k << " of " << starts.size() << ": bytes lost or doubled";
      at += chunks[c].size;
    }
    ASSERT_LE(at, end);
    // The last one ran on until the unplug, and was read up to the transfers still in flight.
    if (last) {
      EXPECT_GE(at + 16 * 40, sent) << "the last recording lost bytes";
    }
  }

  // Played: every written sample once, in order, on its own line.
  for (int ch = 0; ch < 2; ch++) {
    SCOPED_TRACE(ch);
    ASSERT_GT(written[ch].size(), 1000u);
    ASSERT_GE(played[ch].size(), written[ch].size());
    EXPECT_TRUE(played[ch] == written[ch]) << "played samples lost, doubled or out of order";
  }

  // The removal, once the handle is closed, leaves nothing.
  close(handle());
  machine().settle();
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  EXPECT_EQ(sim::irps_alive(), 0u);
}

// Two starts of one stream at the same moment from two threads: one starts it, the other finds
// it running. Only one set of four slots is allocated, and only four transfers run.
TEST_F(ConcurrentStreamTest, TwoStartsAtOnceStartOneStream) {
  struct Codes {
    ULONG start;
    ULONG stop;
  };
  for (const Codes& c : {Codes{ZQ_USB_R_IOCTL_START_RECORD, ZQ_USB_R_IOCTL_STOP_RECORD},
                         Codes{ZQ_USB_R_IOCTL_START_PLAY, ZQ_USB_R_IOCTL_STOP_PLAY}}) {
    const ULONG start = c.start, stop = c.stop;
    SCOPED_TRACE(testing::Message() << std::hex << start);
    for (int round = 0; round < 20; round++) {
      const size_t blocks = sim::pool_usage(kWdmTag).blocks;
      std::atomic<int> ready{0};
      NTSTATUS status[2] = {STATUS_PENDING, STATUS_PENDING};
      std::thread a([&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        status[0] = control(start).status;
      });
      std::thread b([&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        status[1] = control(start).status;
      });
      a.join();
      b.join();
      EXPECT_TRUE((status[0] == STATUS_SUCCESS && status[1] == STATUS_DEVICE_BUSY) ||
                  (status[0] == STATUS_DEVICE_BUSY && status[1] == STATUS_SUCCESS))
          << std::hex << status[0] << " " << status[1];
      EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, blocks + 4 * kSlotBlocks);
      EXPECT_LE(in_flight(), 4u);
      ASSERT_EQ(control(stop).status, STATUS_SUCCESS);
      EXPECT_EQ(in_flight(), 0u);
    }
  }
}

}  // namespace
}  // namespace wdmtest
