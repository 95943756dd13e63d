// One plugged voice box: its USB objects, the record FIFO and the two play FIFOs, the transfer
// slots of both streams and the streaming state shared with the transfer completions.
#pragma once

#include <kusb.h>
#include <vdw.h>

#include "ZqUsbIoctl.h"

class BoxDevice;

// One isochronous transfer of a stream: its request, URB and 160-byte buffer, used again for the
// whole life of the slot.
struct StreamTransfer {
  StreamTransfer* next;  // the stream's list; new slots go at the head
  LONG active;           // 1 while the transfer runs
  BoxDevice* device;
  PIRP request;   // one stack location more than the USB stack needs
  PURB urb;       // _URB_ISOCH_TRANSFER with kPacketsPerTransfer packets
  PUCHAR buffer;  // kTransferBytes
};

class BoxDevice : public KPnpDevice {
 public:
  static constexpr ULONG kRecordFifoBytes = 64000;
  static constexpr ULONG kPlayFifoBytes = ZQUSB_PLAY_FIFO_BYTES;
  static constexpr ULONG kControlBufferBytes = 64;
  static constexpr ULONG kDiscardBufferBytes = 64;
  static constexpr ULONG kPacketsPerTransfer = 10;
  static constexpr ULONG kPacketBytes = 16;  // 8 pairs of line-0 and line-1 bytes
  static constexpr ULONG kTransferBytes = kPacketsPerTransfer * kPacketBytes;
  static constexpr ULONG kTransfersPerStream = 4;
  static constexpr UCHAR kSilence = 0xD5;  // A-law

  BoxDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Unit);
  ~BoxDevice() override;

  NTSTATUS Create(KIrp I) override;
  NTSTATUS Close(KIrp I) override;
  NTSTATUS CleanUp(KIrp I) override;
  NTSTATUS Read(KIrp I) override;
  NTSTATUS Write(KIrp I) override;
  NTSTATUS DeviceControl(KIrp I) override;
  NTSTATUS InternalDeviceControl(KIrp I) override;
  NTSTATUS SystemControl(KIrp I) override;

  NTSTATUS OnStartDevice(KIrp I) override;
  NTSTATUS OnStopDevice(KIrp I) override;
  NTSTATUS OnRemoveDevice(KIrp I) override;
  NTSTATUS OnQueryCapabilities(KIrp I) override;

 private:
  // --- the device's state, in this order
  KUsbLowerDevice m_Lower;
  KUsbInterface m_Interface;  // interface 0, alternate setting 0, configuration 1
  KUsbPipe m_PlayPipe;        // 0x01, isochronous OUT
  KUsbPipe m_RecordPipe;      // 0x82, isochronous IN
  KUsbPipe m_InterruptPipe;   // 0x83, interrupt IN, at most 8 bytes; nothing is sent on it
  KLockableFifo<UCHAR>* record_fifo;
  StreamTransfer* record_transfers;
  StreamTransfer* play_transfers;
  PUCHAR control_buffer;  // data stage of every vendor request
  UCHAR record_stop_requested;
  UCHAR recording;
  UCHAR play_stop_requested;
  UCHAR playing;
  KEvent* record_stopped;  // synchronization events: the last transfer of a stream stopped
  KEvent* play_stopped;
  KInterlockedCounter record_in_flight;
  KInterlockedCounter play_in_flight;
  PUCHAR discard_buffer;  // where dropped record bytes go
  KLockableFifo<UCHAR>* play_fifo[2];
  // --- additions of this driver
  KEvent m_ControlLock;  // one device-control request at a time (control_buffer, starts)

  BOOLEAN GoingAway() const;
  static UCHAR Flag(const UCHAR& f) { return ReadUCharAcquire(&f); }
  static VOID SetFlag(UCHAR& f, UCHAR v) { WriteUCharRelease(&f, v); }

  // --- device control (BoxIoctl.cpp)
  typedef NTSTATUS (BoxDevice::*Handler)(KIrp I, ULONG_PTR* Information);
  struct ControlCode {
    ULONG code;
    Handler handler;
  };
  static const ControlCode kControlCodes[];
  NTSTATUS send_vendor_request(BOOLEAN In, UCHAR Request, USHORT Value, USHORT Length, ULONG* Moved);
  NTSTATUS VendorIn(KIrp I, UCHAR Request, int ValueKind, USHORT Length, BOOLEAN FixedCount, ULONG_PTR* Information);
  NTSTATUS VendorOut(KIrp I, UCHAR Request, int ValueKind, ULONG_PTR* Information);
  NTSTATUS Nothing(KIrp I, ULONG_PTR* Information);
  NTSTATUS ResetPort();

  NTSTATUS ZQ_USB_R_IOCTL_GET_DTMF_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_GET_FSK_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_LEGACY_804_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_OFFHOOK_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_ONHOOK_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_START_RECORD_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_START_PLAY_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_STOP_RECORD_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_STOP_PLAY_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_READ_STATUS_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_STOP_FSK_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_START_FSK_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_SWITCH_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_ENABLE_TONE_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_DISABLE_TONE_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_READ_EEPROM_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_GET_VERSION_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler(KIrp I, ULONG_PTR* Information);
  NTSTATUS ZQ_USB_R_IOCTL_RESET_USB_Handler(KIrp I, ULONG_PTR* Information);

  // --- streaming (BoxStream.cpp)
  NTSTATUS StartRecording();
  NTSTATUS StopRecording();
  NTSTATUS StartPlaying();
  NTSTATUS StopPlaying();
  VOID EmptyChannel(ULONG Channel);
  NTSTATUS StartStream(BOOLEAN Record);
  StreamTransfer* NewTransfer(BOOLEAN Record);
  NTSTATUS Submit(StreamTransfer* t, BOOLEAN Record);
  VOID FillPlayBuffer(StreamTransfer* t);
  VOID EndTransfer(StreamTransfer* t, BOOLEAN Record, BOOLEAN LastMaySignal);
  static VOID FreeTransfers(StreamTransfer** List);
  static NTSTATUS RecordComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  static NTSTATUS PlayComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  static NTSTATUS OnCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  PUCHAR RequestBuffer(KIrp I, ULONG Length, ULONG* Usable);
};
