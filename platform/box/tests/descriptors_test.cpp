/*
 * Checks the descriptor bytes the box reports against fixed expected values. The device descriptor
 * is read at its field offsets, while the configuration is walked by descriptor length into a list
 * of endpoints that the tests then compare. Further tests change traits, through setters or the
 * initial config, and replace whole descriptors, then read them again to see the effect.
 */
#include <gtest/gtest.h>

#include <vector>

#include "box/voice_box.h"

namespace {

// USB descriptors store words low byte first, so bytes 0x34 0x12 read as 0x1234. The caller must
// make sure that at + 1 is inside the vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(Descriptors, DeviceDescriptor) {
  box::VoiceBox vbox;
  const std::vector<uint8_t> d = vbox.device_descriptor();
  // ASSERT rather than EXPECT, because the lines below index up to byte 17.
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);    // bLength
  EXPECT_EQ(d[1], 0x01);  // DEVICE
  EXPECT_EQ(le16(d, 2), 0x0200);
  EXPECT_EQ(d[7], 64);  // bMaxPacketSize0
  EXPECT_EQ(le16(d, 8), box::kVendorId);
  EXPECT_EQ(le16(d, 10), box::kProductId);
  EXPECT_EQ(le16(d, 12), box::kDeviceRelease);
  EXPECT_EQ(d[17], 1);  // bNumConfigurations

  box::BoxConfig config;
  config.ids = {0x1234, 0x5678, 0x0203};
  box::VoiceBox other(config);
  const std::vector<uint8_t> o = other.device_descriptor();
  EXPECT_EQ(le16(o, 8), 0x1234);
  EXPECT_EQ(le16(o, 10), 0x5678);
  EXPECT_EQ(le16(o, 12), 0x0203);
}

struct Endpoint {
  uint8_t address, attributes;
  uint16_t max_packet;
  uint8_t interval;
};

// Walks the configuration by bLength, as a host does, and checks every descriptor on the way.
std::vector<Endpoint> parse_configuration(const std::vector<uint8_t>& c) {
  std::vector<Endpoint> endpoints;
  EXPECT_GE(c.size(), 9u);
  EXPECT_EQ(c[0], 9);
  EXPECT_EQ(c[1], 0x02);
  EXPECT_EQ(le16(c, 2), c.size());  // wTotalLength
  EXPECT_EQ(c[4], 1);               // bNumInterfaces
  EXPECT_EQ(c[5], 1);               // bConfigurationValue
  // Starts behind the configuration descriptor's own 9 bytes, at the first one nested in it.
  size_t at = c[0];
  int interfaces = 0;
  while (at < c.size()) {
    const uint8_t length = c[at];
    EXPECT_GE(length, 2);
    EXPECT_LE(at + length, c.size());
    // The EXPECTs above record a failure but do not stop. Without this break a length of 0 would
    // loop forever, and a length that is too large would read past the end.
    if (length < 2 || at + length > c.size()) break;
    if (c[at + 1] == 0x04) {
      EXPECT_EQ(length, 9);
      EXPECT_EQ(c[at + 2], 0);  // bInterfaceNumber
      EXPECT_EQ(c[at + 3], 0);  // bAlternateSetting
      EXPECT_EQ(c[at + 4], 3);  // bNumEndpoints
      ++interfaces;
    } else if (c[at + 1] == 0x05) {
      EXPECT_EQ(length, 7);
      endpoints.push_back({c[at + 2], c[at + 3], le16(c, at + 4), c[at + 6]});
    }
    at += length;
  }
  // Holds only if the lengths add up exactly; after the break above, at is still short of the end.
  EXPECT_EQ(at, c.size());
  EXPECT_EQ(interfaces, 1);
  return endpoints;
}

TEST(Descriptors, ConfigurationAndEndpoints) {
  box::VoiceBox vbox;
  const std::vector<uint8_t> c = vbox.configuration_descriptor();
  // 9 bytes of configuration, 9 of interface and three endpoints of 7 bytes: 9 + 9 + 21 = 39.
  EXPECT_EQ(c.size(), 39u);
  const std::vector<Endpoint> eps = parse_configuration(c);
  ASSERT_EQ(eps.size(), 3u);
  // Address, attributes, packet size, interval. Bit 7 of the address marks IN; attributes 0x01 is
  // isochronous and 0x03 interrupt.
  const Endpoint expected[] = {{0x01, 0x01, 16, 1}, {0x82, 0x01, 16, 1}, {0x83, 0x03, 8, 8}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(eps[i].address, expected[i].address) << i;
    EXPECT_EQ(eps[i].attributes, expected[i].attributes) << i;
    EXPECT_EQ(eps[i].max_packet, expected[i].max_packet) << i;
    EXPECT_EQ(eps[i].interval, expected[i].interval) << i;
  }
}

TEST(Descriptors, TraitsChangeAttributesAndIntervals) {
  struct Case {
    bool self_powered, remote_wake;
    uint8_t attributes;
  };
  // Bit 7 is set in every case, self power adds 0x40 and remote wake 0x20, so both together give
  // 0xE0.
  const Case cases[] = {{false, false, 0x80}, {true, false, 0xC0}, {false, true, 0xA0}, {true, true, 0xE0}};
  for (const Case& k : cases) {
    box::VoiceBox vbox;
    vbox.set_self_powered(k.self_powered);
    vbox.set_remote_wake(k.remote_wake);
    EXPECT_EQ(vbox.configuration_descriptor()[7], k.attributes) << k.self_powered << k.remote_wake;
  }

  box::BoxConfig config;
  config.traits.remote_wake = true;
  // The same trait given at construction must have the same effect as the setter.
  box::VoiceBox from_config(config);
  EXPECT_EQ(from_config.configuration_descriptor()[7], 0xA0);

  box::VoiceBox fast;
  fast.set_high_speed(true);
  EXPECT_TRUE(fast.traits().high_speed);
  const std::vector<Endpoint> eps = parse_configuration(fast.configuration_descriptor());
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].interval, 4);  // 2^(4-1) microframes: still 1 ms
  EXPECT_EQ(eps[1].interval, 4);
  // 2^(7-1) = 64 microframes are 8 ms, the same period as the full-speed interval of 8.
  EXPECT_EQ(eps[2].interval, 7);
}

TEST(Descriptors, OverrideAndRestore) {
  box::VoiceBox vbox;
  std::vector<uint8_t> odd = vbox.configuration_descriptor();
  odd[5] = 2;  // no configuration value 1
  // The empty device vector leaves that descriptor as built, which the 18-byte check below
  // confirms.
  vbox.override_descriptors({}, odd);
  EXPECT_EQ(vbox.configuration_descriptor(), odd);
  EXPECT_EQ(vbox.device_descriptor().size(), 18u);
  vbox.override_descriptors({}, {});
  EXPECT_EQ(vbox.configuration_descriptor()[5], 1);
}

}  // namespace
