// Descriptor tables of the box. The bytes are the wire form (little-endian); the ids and the
// traits are patched into copies at the offsets named below.
#include "box/descriptors.h"

#include <iterator>

#include "box/wire.h"

namespace box {

namespace {

constexpr uint8_t kDeviceTemplate[18] = {
    18,          // bLength
    0x01,        // bDescriptorType: DEVICE
    0x00, 0x02,  // bcdUSB 2.00
    0x00,        // bDeviceClass: per interface
    0x00,        // bDeviceSubClass
    0x00,        // bDeviceProtocol
    64,          // bMaxPacketSize0
    0x00, 0x00,  // idVendor (patched)
    0x00, 0x00,  // idProduct (patched)
    0x00, 0x00,  // bcdDevice (patched)
    0,           // iManufacturer: no strings
    0,           // iProduct
    0,           // iSerialNumber
    1,           // bNumConfigurations
};
constexpr size_t kOffVendor = 8, kOffProduct = 10, kOffRelease = 12;

constexpr uint8_t kConfigurationTemplate[kConfigurationTotalLength] = {
    // configuration
    9,                                 // bLength
    0x02,                              // bDescriptorType: CONFIGURATION
    kConfigurationTotalLength & 0xFF,  // wTotalLength (low)
    kConfigurationTotalLength >> 8,    //              (high)
    1,                                 // bNumInterfaces
    kConfigurationValue,               // bConfigurationValue
    0,                                 // iConfiguration
    0x80,                              // bmAttributes: reserved bit; traits patched
    50,                                // bMaxPower: 100 mA (2 mA units)
    // interface 0, alternate setting 0
    9,     // bLength
    0x04,  // bDescriptorType: INTERFACE
    0,     // bInterfaceNumber
    0,     // bAlternateSetting
    3,     // bNumEndpoints
    0xFF,  // bInterfaceClass: vendor specific
    0x00,  // bInterfaceSubClass
    0x00,  // bInterfaceProtocol
    0,     // iInterface
    // play stream
    7,                      // bLength
    0x05,                   // bDescriptorType: ENDPOINT
    kEndpointPlay,          // bEndpointAddress: OUT 1
    0x01,                   // bmAttributes: isochronous, no sync, data
    kIsoPacketBytes, 0x00,  // wMaxPacketSize
    1,                      // bInterval (patched for high speed)
    // record stream
    7,                      // bLength
    0x05,                   // bDescriptorType: ENDPOINT
    kEndpointRecord,        // bEndpointAddress: IN 2
    0x01,                   // bmAttributes: isochronous, no sync, data
    kIsoPacketBytes, 0x00,  // wMaxPacketSize
    1,                      // bInterval (patched for high speed)
    // events
    7,                        // bLength
    0x05,                     // bDescriptorType: ENDPOINT
    kEndpointEvents,          // bEndpointAddress: IN 3
    0x03,                     // bmAttributes: interrupt
    kEventPacketBytes, 0x00,  // wMaxPacketSize
    8,                        // bInterval: 8 ms (patched for high speed)
};
constexpr size_t kOffAttributes = 7;
constexpr size_t kOffPlayInterval = 9 + 9 + 6;
constexpr size_t kOffRecordInterval = kOffPlayInterval + 7;
constexpr size_t kOffEventInterval = kOffRecordInterval + 7;

constexpr uint8_t kSelfPowered = 0x40;
constexpr uint8_t kRemoteWake = 0x20;
// High speed counts intervals as 2^(bInterval-1) microframes of 125 us: 4 keeps the iso
// endpoints at 1 ms, 7 the interrupt endpoint at 8 ms.
constexpr uint8_t kHighSpeedIsoInterval = 4;
constexpr uint8_t kHighSpeedEventInterval = 7;

void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value & 0xFF);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::vector<uint8_t> build_device_descriptor(const DeviceIds& ids) {
  std::vector<uint8_t> bytes(std::begin(kDeviceTemplate), std::end(kDeviceTemplate));
  put16(bytes, kOffVendor, ids.vendor_id);
  put16(bytes, kOffProduct, ids.product_id);
  put16(bytes, kOffRelease, ids.device_release);
  return bytes;
}

std::vector<uint8_t> build_configuration_descriptor(const DeviceTraits& traits) {
  std::vector<uint8_t> bytes(std::begin(kConfigurationTemplate), std::end(kConfigurationTemplate));
  if (traits.self_powered) bytes[kOffAttributes] |= kSelfPowered;
  if (traits.remote_wake) bytes[kOffAttributes] |= kRemoteWake;
  if (traits.high_speed) {
    bytes[kOffPlayInterval] = kHighSpeedIsoInterval;
    bytes[kOffRecordInterval] = kHighSpeedIsoInterval;
    bytes[kOffEventInterval] = kHighSpeedEventInterval;
  }
  return bytes;
}

}  // namespace box
