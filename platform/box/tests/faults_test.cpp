#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host.h"

namespace {

using box_test::record_packet;
using box_test::vendor_in;
using box_test::vendor_out;
using Bytes = std::vector<uint8_t>;
using Kind = box::ControlFault::Kind;

// Values stay below 200, so none can be mistaken for the silence byte 0xD5.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 200);
  return b;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    vbox.attached(&port);
    vbox.set_alaw(0, counting(4000));
  }
  void TearDown() override { vbox.detached(); }

  // The record packet of `frame`, with the port's clock moved there first.
  Bytes at(uint64_t frame, sim::PacketAnswer* answer = nullptr) {
    port.frame = frame;
    return record_packet(vbox, frame, answer);
  }

  // Declared before the box, so it is destroyed after it and the box's pointer to it stays valid.
  box_test::FakePort port;
  box::VoiceBox vbox;
};

TEST_F(Faults, UnplugAtAFrame) {
  vbox.unplug_at(5);
  for (uint64_t f = 0; f < 5; ++f) at(f);
  EXPECT_EQ(port.unplug_requests, 0);
  at(5);
  EXPECT_EQ(port.unplug_requests, 1);
  at(6);
  EXPECT_EQ(port.unplug_requests, 1);  // once

  // Control traffic in or after the frame also pulls it, not only streaming.
  vbox.unplug_at(10);
  port.frame = 12;
  vendor_in(vbox, 22, 0, 1);
  EXPECT_EQ(port.unplug_requests, 2);

  vbox.unplug_now();
  EXPECT_EQ(port.unplug_requests, 3);

  // A scheduled pull does not outlive the attachment.
  vbox.unplug_at(20);
  // Detaching resets the scheduled frame, so frame 30 pulls nothing although it lies past 20.
  vbox.detached();
  vbox.attached(&port);
  at(30);
  EXPECT_EQ(port.unplug_requests, 3);
}

TEST_F(Faults, PacketErrorsOnChosenFrames) {
  vbox.fail_packets(box::kEndpointRecord, 2, 10, sim::kUsbdCrc);  // a whole 10-packet transfer
  sim::PacketAnswer a;
  EXPECT_EQ(at(1, &a).size(), 16u);
  // Ten frames starting at 2, so frame 11 is the last one to fail.
  for (uint64_t f = 2; f < 12; ++f) {
    at(f, &a);
    EXPECT_EQ(a.status, sim::kUsbdCrc) << f;
    EXPECT_EQ(a.length, 0u) << f;
  }
  const Bytes next = at(12, &a);
  EXPECT_EQ(a.status, sim::kUsbdSuccess);
  // Frames 1 to 11 each took 8 samples, the ten failed ones included, so this packet starts at 88.
  EXPECT_EQ(next[0], 11 * 8);  // the failed frames' samples are lost, as on a real line

  // This rule counts packets instead of naming frames: the packets at frames 20 and 21 fail and
  // the one at 22 passes.
  vbox.fail_next_packets(box::kEndpointPlay, 2, sim::kUsbdIsochRequestFailed);
  const Bytes pairs = counting(16);
  for (int i = 0; i < 3; ++i) {
    const sim::PacketAnswer o = vbox.iso_out(box::kEndpointPlay, 20 + i, pairs.data(), 16);
    EXPECT_EQ(o.status, i < 2 ? sim::kUsbdIsochRequestFailed : sim::kUsbdSuccess) << i;
  }
  EXPECT_EQ(vbox.played_total(0), 8u);  // only the third packet reached the line
}

TEST_F(Faults, ShortPackets) {
  vbox.short_packets(box::kEndpointRecord, 3, 1, 6);
  // Used up by the packet at frame 1, which leaves the rule for frame 3 untouched.
  vbox.short_next_packets(box::kEndpointRecord, 1, 0);
  EXPECT_EQ(at(1).size(), 0u);  // the next-packet rule applies at once
  EXPECT_EQ(at(2).size(), 16u);
  const Bytes s = at(3);
  EXPECT_EQ(s, (Bytes{16, 0xD5, 17, 0xD5, 18, 0xD5}));
  EXPECT_EQ(at(4)[0], 24);
  // Short packets are refused for the play endpoint, and address 0x05 below is not one of the
  // box's endpoints.
  EXPECT_THROW(vbox.short_packets(box::kEndpointPlay, 0, 1, 4), std::invalid_argument);
  EXPECT_THROW(vbox.fail_packets(0x05, 0, 1, sim::kUsbdCrc), std::invalid_argument);
}

TEST_F(Faults, EndpointStallUntilReset) {
  vbox.stall_endpoint(box::kEndpointRecord, 3);
  sim::PacketAnswer a;
  at(2, &a);
  EXPECT_EQ(a.status, sim::kUsbdSuccess);
  for (uint64_t f = 3; f < 6; ++f) {
    at(f, &a);
    EXPECT_EQ(a.status, sim::kUsbdStallPid);
    EXPECT_EQ(a.length, 0u);
  }
  EXPECT_TRUE(vbox.endpoint_stalled(box::kEndpointRecord, 6));
  vbox.pipe_reset(box::kEndpointRecord);
  // Only the packet at frame 2 drew samples, 0 to 7, so the stream resumes at 8.
  EXPECT_EQ(at(6, &a)[0], 8);  // a stalled endpoint sends nothing, so nothing was lost
  EXPECT_EQ(a.status, sim::kUsbdSuccess);

  // Without a frame the stall is in force for the very next packet.
  vbox.stall_endpoint(box::kEndpointPlay);
  const Bytes pairs = counting(16);
  EXPECT_EQ(vbox.iso_out(box::kEndpointPlay, 7, pairs.data(), 16).status, sim::kUsbdStallPid);
  vbox.pipe_reset(box::kEndpointRecord);  // another pipe's reset leaves it stalled
  EXPECT_EQ(vbox.iso_out(box::kEndpointPlay, 8, pairs.data(), 16).status, sim::kUsbdStallPid);
  vbox.port_reset();
  EXPECT_EQ(vbox.iso_out(box::kEndpointPlay, 9, pairs.data(), 16).status, sim::kUsbdSuccess);
  // Of the three play packets only the one after the port reset got through, with 8 bytes per
  // line.
  EXPECT_EQ(vbox.played_total(1), 8u);
}

TEST_F(Faults, ControlFaults) {
  struct Case {
    box::ControlFault fault;
    uint32_t status;
    bool never;
    uint32_t delay, length;
    bool acted;  // did the firmware take the request
  };
  const Case cases[] = {
      {{Kind::kStall, 17}, sim::kUsbdStallPid, false, 0, 0, false},
      {{Kind::kStatus, 17, sim::kUsbdCrc}, sim::kUsbdCrc, false, 0, 0, false},
      {{Kind::kDelay, 17, 0, 30}, sim::kUsbdSuccess, false, 30, 0, true},
      {{Kind::kNever, box::ControlFault::kAnyRequest}, sim::kUsbdSuccess, true, 0, 0, false},
  };
  for (const Case& k : cases) {
    // A new box for each case, so the hook starts out unchanged and log entry 0 is this case's own
    // request.
    box::VoiceBox fresh;
    fresh.add_control_fault(k.fault);
    const sim::ControlAnswer a = vendor_out(fresh, 17, 1).answer;
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(k.fault.kind));
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.never, k.never);
    EXPECT_EQ(a.delay_frames, k.delay);
    EXPECT_EQ(fresh.state().hook[1] == box::Hook::kOff, k.acted);
    EXPECT_EQ(fresh.setup_log().at(0).answered, !k.never);
    // Used up: the next request is answered normally.
    const sim::ControlAnswer again = vendor_out(fresh, 17, 1).answer;
    EXPECT_EQ(again.status, sim::kUsbdSuccess);
    EXPECT_FALSE(again.never);
    EXPECT_EQ(again.delay_frames, 0u);
  }
}

TEST_F(Faults, ControlFaultMatchingAndCounts) {
  vbox.set_dtmf_report(0, {1, 2, 3, 4, 5, 6, 7, 8});
  box::ControlFault shorter{Kind::kShort, 10};
  shorter.length = 3;
  // Two matching requests use the fault up. Request 17 below does not match and takes nothing from
  // the count, so the third read of request 10 is whole again.
  shorter.times = 2;
  vbox.add_control_fault(shorter);
  EXPECT_EQ(vendor_out(vbox, 17, 0).answer.status, sim::kUsbdSuccess);  // another request: untouched
  EXPECT_EQ(vendor_in(vbox, 10, 0, 8).data, (Bytes{1, 2, 3}));
  EXPECT_EQ(vendor_in(vbox, 10, 0, 8).data, (Bytes{1, 2, 3}));
  EXPECT_EQ(vendor_in(vbox, 10, 0, 8).data.size(), 8u);

  box::ControlFault always{Kind::kStall, box::ControlFault::kAnyRequest};
  // Zero times means no limit: the fault stays until clear_faults().
  always.times = 0;
  vbox.add_control_fault(always);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vendor_in(vbox, 22, 0, 1).answer.status, sim::kUsbdStallPid);
  vbox.clear_faults();
  EXPECT_EQ(vendor_in(vbox, 22, 0, 1).answer.status, sim::kUsbdSuccess);
  // A request code is one byte, so 256 is refused.
  EXPECT_THROW(vbox.add_control_fault({Kind::kStall, 256}), std::invalid_argument);
}

TEST_F(Faults, ClearForgetsWhatHasNotHappened) {
  // The clock decides what clearing keeps: at frame 10 the stall from 5 is already in force, while
  // the one from 100 still lies ahead.
  port.frame = 10;
  vbox.stall_endpoint(box::kEndpointPlay, 5);      // in force: stays
  vbox.stall_endpoint(box::kEndpointRecord, 100);  // not yet: forgotten
  vbox.fail_packets(box::kEndpointRecord, 50, 5, sim::kUsbdCrc);
  vbox.unplug_at(60);
  vbox.clear_faults();
  sim::PacketAnswer a;
  // Steps of 10 land on frame 50, where packets would have failed, on 60, where the cable would
  // have been pulled, and on 100, where the stall would have begun.
  for (uint64_t f = 40; f < 120; f += 10) {
    at(f, &a);
    EXPECT_EQ(a.status, sim::kUsbdSuccess) << f;
  }
  EXPECT_EQ(port.unplug_requests, 0);
  EXPECT_TRUE(vbox.endpoint_stalled(box::kEndpointPlay, 11));
}

}  // namespace
