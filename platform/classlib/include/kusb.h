// kusb.h: the class library's USB objects. A device describes its interface and pipes as member
// objects (no USB traffic), binds them to its USB lower device once attached, and the lower
// device's ActivateConfiguration reads the descriptors, selects the configuration and opens every
// bound pipe whose endpoint the selected interface has.
#pragma once

#include <usbdlib.h>

#include "vdw.h"

class KUsbInterface;
class KUsbPipe;

// What ActivateConfiguration came to.
enum AC_STATUS {
  AC_SUCCESS = 0,
  AC_COULD_NOT_LOCATE_INTERFACE,    // the configuration has no such interface / alternate setting
  AC_CONFIGURATION_REQUEST_FAILED,  // the select request failed
  AC_FAILED_TO_GET_DESCRIPTOR,      // a descriptor read failed, or no configuration has the value
  AC_FAILED_TO_OPEN_PIPE_OBJECT,    // selected, but a bound pipe's endpoint is not in the interface
  AC_COULD_NOT_ALLOCATE,            // the pool had no room for the request or the descriptor
};

// The USB stack below a device: its top device object, and the configuration selected on it.
class KUsbLowerDevice : public KPnpLowerDevice {
 public:
  KUsbLowerDevice();
  ~KUsbLowerDevice() override;

  // Reads the device descriptor and the configuration descriptors in turn (up to 1024 bytes
  // each) until one has bConfigurationValue `ConfigurationValue`, selects it with every bound
  // interface of that value, and opens the bound pipes by endpoint address. A configuration that
  // was active before is released first.
  AC_STATUS ActivateConfiguration(UCHAR ConfigurationValue);
  // Selects no configuration (synchronously) and forgets the interface and pipe handles.
  NTSTATUS DeActivateConfiguration();
  // Frees what the last ActivateConfiguration kept (descriptor and select request).
  VOID ReleaseResources();

  // Sends a URB synchronously (PASSIVE_LEVEL) and waits without a limit.
  NTSTATUS SubmitUrb(PURB pUrb);
  NTSTATUS GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR pDescriptor);

  BOOLEAN IsConfigured() const { return m_ConfigurationHandle != NULL; }
  USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return m_ConfigurationHandle; }
  // The configuration descriptor read at the last activation (NULL when none is kept).
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return m_pConfigurationDescriptor; }

 private:
  friend class KUsbInterface;
  friend class KUsbPipe;
  VOID Forget();
  KUsbInterface* m_Interfaces;
  KUsbPipe* m_Pipes;
  USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;
  PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor;
  PURB m_pSelectUrb;
  USB_DEVICE_DESCRIPTOR m_DeviceDescriptor;
};

class KUsbInterface {
 public:
  KUsbInterface();
  // Binds the interface to the lower device.
  VOID Initialize(KUsbLowerDevice& Device, UCHAR InterfaceNumber, UCHAR ConfigurationValue = 1,
                  UCHAR AlternateSetting = 0);
  UCHAR InterfaceNumber() const { return m_InterfaceNumber; }
  UCHAR AlternateSetting() const { return m_AlternateSetting; }
  UCHAR ConfigurationValue() const { return m_ConfigurationValue; }
  USBD_INTERFACE_HANDLE Handle() const { return m_Handle; }
  ULONG NumberOfPipes() const { return m_NumberOfPipes; }

 private:
  friend class KUsbLowerDevice;
  KUsbLowerDevice* m_pDevice;
  KUsbInterface* m_Next;
  UCHAR m_InterfaceNumber;
  UCHAR m_ConfigurationValue;
  UCHAR m_AlternateSetting;
  USBD_INTERFACE_HANDLE m_Handle;
  ULONG m_NumberOfPipes;
  PUSBD_INTERFACE_INFORMATION m_pInformation;  // inside the select request
};

class KUsbPipe {
 public:
  KUsbPipe();
  // Binds the pipe to the lower device; MaxTransferSize 0 keeps the stack's default.
  VOID Initialize(KUsbLowerDevice& Device, UCHAR EndpointAddress, ULONG MaxTransferSize = 0);
  UCHAR EndpointAddress() const { return m_EndpointAddress; }
  BOOLEAN IsOpen() const { return m_Handle != NULL; }
  USBD_PIPE_HANDLE Handle() const { return m_Handle; }
  USBD_PIPE_TYPE Type() const { return m_Type; }
  USHORT MaximumPacketSize() const { return m_MaximumPacketSize; }
  ULONG MaximumTransferSize() const { return m_MaximumTransferSize; }
  KUsbLowerDevice* LowerDevice() const { return m_pDevice; }

  // URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, synchronously, without a time-out.
  // STATUS_INVALID_DEVICE_STATE without USB traffic when the pipe is not open.
  NTSTATUS Reset();
  // URB_FUNCTION_ABORT_PIPE, synchronously.
  NTSTATUS Abort();

 private:
  friend class KUsbLowerDevice;
  NTSTATUS PipeRequest(USHORT Function);
  KUsbLowerDevice* m_pDevice;
  KUsbPipe* m_Next;
  UCHAR m_EndpointAddress;
  ULONG m_RequestedTransferSize;
  USBD_PIPE_HANDLE m_Handle;
  USBD_PIPE_TYPE m_Type;
  USHORT m_MaximumPacketSize;
  ULONG m_MaximumTransferSize;
};
