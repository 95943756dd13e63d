// The box's USB wire interface as the drivers see it: endpoints, packet sizes, the vendor
// requests of the firmware and the sizes of their replies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace box {

constexpr int kLines = 2;  // telephone lines of the two-channel box

// Endpoints of interface 0, alternate setting 0 (configuration 1).
constexpr uint8_t kEndpointPlay = 0x01;    // isochronous OUT: the play stream
constexpr uint8_t kEndpointRecord = 0x82;  // isochronous IN: the record stream
constexpr uint8_t kEndpointEvents = 0x83;  // interrupt IN: nothing is reported on it

constexpr uint32_t kIsoPacketBytes = 16;   // one 1-ms packet: 8 sample frames x 2 lines
constexpr uint32_t kFramesPerPacket = 8;   // sample frames per packet (8000 Hz / 1 kHz)
constexpr uint32_t kEventPacketBytes = 8;  // wMaxPacketSize of the interrupt endpoint
constexpr uint8_t kAlawSilence = 0xD5;     // A-law code of 0

constexpr uint8_t kConfigurationValue = 1;

// bmRequestType of the vendor requests: the KMDF driver addresses the device, the WDM driver
// the endpoint; the firmware takes both.
constexpr uint8_t kRequestTypeDirectionIn = 0x80;
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0x00;
constexpr uint8_t kRecipientEndpoint = 0x02;

// Vendor requests (bRequest) the firmware answers.
enum VendorRequest : uint8_t {
  kReqGetFsk = 3,             // IN, wValue line: 64-byte caller-ID report
  kReqLegacy4 = 4,            // OUT, wValue kept: sent by the WDM driver only
  kReqGetDtmf = 10,           // IN, wValue line: 8-byte DTMF report
  kReqReadStatus = 12,        // IN: 4-byte status word
  kReqOnHook = 16,            // OUT, wValue line
  kReqOffHook = 17,           // OUT, wValue line
  kReqGetHookState = 18,      // IN: 4-byte hook-state word
  kReqStartFsk = 19,          // OUT, wValue line: caller-ID reception on
  kReqStopFsk = 20,           // OUT, wValue line: caller-ID reception off
  kReqGetBoardCode = 22,      // IN: 1 byte
  kReqGetBoardType = 23,      // IN: 1 byte
  kReqSwitch = 24,            // OUT, wValue line
  kReqEnableDtmf = 25,        // OUT, wValue line
  kReqDisableDtmf = 26,       // OUT, wValue line
  kReqEnableTone = 27,        // OUT, wValue line
  kReqDisableTone = 28,       // OUT, wValue line
  kReqWriteEeprom = 29,       // OUT, wValue address, data stage: the bytes to store
  kReqReadEeprom = 30,        // IN, wValue address: a result flag byte, then wLength - 1 bytes
  kReqEnableAutoReset = 34,   // OUT
  kReqDisableAutoReset = 35,  // OUT
  kReqResetUsb = 36,          // OUT: follows the driver's port reset
};

constexpr size_t kDtmfReportBytes = 8;
constexpr size_t kFskReportBytes = 64;
constexpr size_t kWordBytes = 4;  // status and hook-state words, little-endian
constexpr size_t kEepromBytes = 256;
constexpr uint8_t kEepromReadOk = 1;      // result flag of a read that succeeded
constexpr uint8_t kEepromReadFailed = 0;  // ... of one outside the EEPROM

// Ids of the model: a pair reserved for test devices, not those of a shipped product.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x0001;
constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice 1.00

}  // namespace box
