// ZqUsb's own declarations: pool tags, the trace convention, the device, file and request
// contexts, and the framework callbacks of each source file.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdfusb.h>

#include "SampleFifo.h"
#include "ZqUsbPublic.h"

// Pool tags, written in the order a debugger shows them.
#define ZQUSB_TAG(a, b, c, d) \
  ((ULONG)(UCHAR)(a) | (ULONG)(UCHAR)(b) << 8 | (ULONG)(UCHAR)(c) << 16 | (ULONG)(UCHAR)(d) << 24)
#define ZQUSB_POOL_TAG ZQUSB_TAG('Z', 'Q', 'U', 'S')      // FIFO objects, transfer blocks, configuration descriptor
#define ZQUSB_BUFFER_TAG ZQUSB_TAG('z', 'q', 's', 'u')    // the two 64-byte buffers
#define ZQUSB_TRANSFER_TAG ZQUSB_TAG('z', 'q', 'u', 's')  // 160-byte transfer buffers
#define ZQUSB_FIFO_TAG ZQUSB_TAG('z', 'q', 'f', 'f')      // FIFO storage

// Traces: every text goes out after its own "ZqUsb: " prefix when its level is at most the
// driver's trace level. Errors are level 1, progress level 3.
#define ZQUSB_TRACE_ERROR 1
#define ZQUSB_TRACE_INFO 3
extern ULONG ZqUsbDebugLevel;
#define ZqUsbKdPrint(_level_, _x_)      \
  do {                                  \
    if ((_level_) <= ZqUsbDebugLevel) { \
      DbgPrint("ZqUsb: ");              \
      DbgPrint _x_;                     \
    }                                   \
  } while (0)

#define ZQUSB_READ_FIFO_ITEMS 64000
#define ZQUSB_WRITE_FIFO_ITEMS 32000
#define ZQUSB_BUFFER_BYTES 64

// The contexts (and SampleFifo) keep every field of their layout in its place and order, also
// the ones that are written and never read: the device descriptor, IsDeviceHighSpeed, m_buffer
// and the per-channel play flags here, REQUEST_CONTEXT whole, the starting request and the
// buffer-list slot of SUB_REQUEST_CONTEXT, the FIFO's two flags. A debugger, and every tool and
// note made for the driver's earlier releases, reads the contexts by that layout.
typedef struct _DEVICE_CONTEXT {
  USB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;                 // read at prepare time
  PUSB_CONFIGURATION_DESCRIPTOR UsbConfigurationDescriptor;  // all wTotalLength bytes
  WDFUSBDEVICE WdfUsbTargetDevice;
  ULONG WaitWakeEnable;          // the box's remote-wake trait
  BOOLEAN IsDeviceHighSpeed;     // the box's high-speed trait
  WDFUSBINTERFACE UsbInterface;  // the configured interface
  UCHAR NumberConfiguredPipes;
  WDFDEVICE Device;           // set when a stream starts
  BOOLEAN device_moved;       // the box has gone; never cleared while the device lives
  SampleFifo* m_pReadFifo;    // record bytes, 64000 items
  SampleFifo* m_pWriteFifo0;  // play bytes of channel 0, 32000 items
  SampleFifo* m_pWriteFifo1;  // play bytes of channel 1, 32000 items
  WDFMEMORY m_buffer_temp;    // 64 bytes: record bytes dropped from a full FIFO land here
  WDFMEMORY m_buffer;         // 64 bytes
  // The four stream flags: single bytes, adjacent, in this order.
  UCHAR record_stop_requested;
  UCHAR recording;
  UCHAR play_stop_requested;
  UCHAR playing;
  UCHAR channel0_play;  // set and cleared by the per-channel play codes
  UCHAR channel1_play;
  // Record stream: its sub-requests, the collection counting those in flight, and their lock.
  LIST_ENTRY ReadSubRequestList;
  WDFCOLLECTION ReadRequestCollection;
  WDFSPINLOCK ReadCollectionLock;
  // Play stream: the same three.
  LIST_ENTRY WriteSubRequestList;
  WDFCOLLECTION WriteRequestCollection;
  WDFSPINLOCK WriteCollectionLock;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

// Single-byte flags shared with completion routines on other processors: read and written whole
// and in order, without a lock.
#define ZqUsbGetFlag(Flag) ReadUCharAcquire(&(Flag))
#define ZqUsbSetFlag(Flag, Value) WriteUCharRelease(&(Flag), (UCHAR)(Value))
// A completion routine clears a flag only when it is set: a stopped stream's flag is clear
// already, and its drain then leaves it alone.
#define ZqUsbClearFlag(Flag)  \
  do {                        \
    if (ZqUsbGetFlag(Flag)) { \
      ZqUsbSetFlag(Flag, 0);  \
    }                         \
  } while (0)

// One per open handle. The pipe named at open is kept by its index and looked up in the current
// configuration at each use: a stop and restart selects the configuration again, and the pipe
// objects of the first start are gone then.
typedef struct _FILE_CONTEXT {
  BOOLEAN HasPipe;  // a pipe was named at open
  UCHAR PipeIndex;  // its index in the configured interface
} FILE_CONTEXT, *PFILE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, GetFileContext)

// On every request the framework delivers.
typedef struct _REQUEST_CONTEXT {
  UCHAR Reserved[36];
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

extern "C" DRIVER_INITIALIZE DriverEntry;

// Driver.cpp: driver entry and device set-up
EVT_WDF_DRIVER_DEVICE_ADD ZqUsb_EvtDeviceAdd;

// Device.cpp: hardware preparation and file handles
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
NTSTATUS ReadandSelectDescriptors(WDFDEVICE Device);
NTSTATUS ZqUsbSetPowerPolicy(WDFDEVICE Device);
WDFUSBPIPE ZqUsb_PipeWithName(WDFDEVICE Device, PUNICODE_STRING FileName, PUCHAR PipeIndex);
// The pipe of a handle in the current configuration, or NULL (none named, or gone).
WDFUSBPIPE ZqUsbPipeOfFile(PDEVICE_CONTEXT DeviceContext, PFILE_CONTEXT FileContext);

// Queue.cpp: queue stop and resume
EVT_WDF_IO_QUEUE_IO_STOP ZqUsb_EvtIoStop;
EVT_WDF_IO_QUEUE_IO_RESUME ZqUsb_EvtIoResume;

// ZqUsbIoctl.cpp: the device-control interface
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ZqUsb_EvtIoDeviceControl;

// ZqUsbRead.cpp, ZqUsbWrite.cpp: the record and play streams
EVT_WDF_IO_QUEUE_IO_READ ZqUsb_EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE ZqUsb_EvtIoWrite;
