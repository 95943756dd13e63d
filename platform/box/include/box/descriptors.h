// The box's standard descriptors, built from constant tables with the traits patched in.
#pragma once

#include <cstdint>
#include <vector>

namespace box {

struct DeviceIds {
  uint16_t vendor_id;
  uint16_t product_id;
  uint16_t device_release;  // bcdDevice
};

struct DeviceTraits {
  bool self_powered = false;  // bmAttributes 0x40 (and bit 0 of GET_STATUS)
  bool remote_wake = false;   // bmAttributes 0x20
  bool high_speed = false;    // endpoint intervals in microframes; same 1-ms period
};

constexpr uint16_t kConfigurationTotalLength = 9 + 9 + 3 * 7;  // configuration, interface, 3 endpoints

// The 18-byte device descriptor.
std::vector<uint8_t> build_device_descriptor(const DeviceIds& ids);
// Configuration 1 with its interface and endpoints, wTotalLength bytes.
std::vector<uint8_t> build_configuration_descriptor(const DeviceTraits& traits);

}  // namespace box
