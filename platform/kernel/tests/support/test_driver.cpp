/*
 * Implements a small function driver that tests steer through g_config and watch through g_record.
 * DriverEntry fills the dispatch table, AddDevice puts a device on top of a PDO, and the dispatch
 * routines either complete an IRP or pass it to the lower device. Held requests sit in a list
 * guarded by the cancel spin lock, and a mutex guards their count. The configuration is read at
 * the moment each step runs, so set it beforehand. The two functions at the end are clients that
 * send URBs to a bus PDO and wait.
 */
#include "test_driver.h"

#include <mutex>

namespace testkit {

DriverConfig g_config;
DriverRecord g_record;

// Goes back to the member defaults, for example 0xFFFFFFFF for parameter, which tells a missing
// registry value from a zero. It takes no lock, so call it while no request is in the driver.
void reset_driver() {
  g_config = DriverConfig();
  g_record = DriverRecord();
}

namespace {
std::mutex g_record_mu;  // several application threads may reach the driver at once
}

int held_requests() {
  std::lock_guard<std::mutex> l(g_record_mu);
  return g_record.held;
}

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// Per-device state, set up in AddDevice. The link string and the work item belong to it and are
// freed on IRP_MN_REMOVE_DEVICE.
struct DeviceExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
  PIO_WORKITEM work;
  // Room for one IOCTL_TEST_LATER request, which FinishLater takes out again, so let one finish
  // before sending the next.
  PIRP later;
  LIST_ENTRY held;  // IOCTL_TEST_HOLD requests, under the cancel spin lock
};

// STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, so the IRP stays valid for
// ForwardAndWait and has to be completed a second time.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event lives on this stack frame, so the function must not return before SignalEvent has run.
// Afterwards the caller owns the IRP and must complete it.
NTSTATUS ForwardAndWait(DeviceExtension* ext, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(ext->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Returns the status it was given instead of reading it back, because the IRP may be gone after
// IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.pnp_minors.push_back(sl->MinorFunction);
  }
  switch (sl->MinorFunction) {
  case IRP_MN_START_DEVICE: {
    // The lower drivers must start first. The interface is enabled only when both they and
    // start_status report success.
    NTSTATUS s = ForwardAndWait(ext, irp);
    if (NT_SUCCESS(s)) s = g_config.start_status;
    if (NT_SUCCESS(s)) IoSetDeviceInterfaceState(&ext->link, TRUE);
    return Complete(irp, s, 0);
  }
  case IRP_MN_QUERY_REMOVE_DEVICE:
    // A veto ends here, and the lower drivers do not see the query.
    if (!NT_SUCCESS(g_config.query_remove_status)) return Complete(irp, g_config.query_remove_status, 0);
    irp->IoStatus.Status = STATUS_SUCCESS;
    break;
  case IRP_MN_SURPRISE_REMOVAL:
  case IRP_MN_STOP_DEVICE:
    IoSetDeviceInterfaceState(&ext->link, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    break;
  case IRP_MN_REMOVE_DEVICE: {
    g_record.removes++;
    IoSetDeviceInterfaceState(&ext->link, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The lower drivers get the removal while the device is still attached. The device is deleted
    // last because ext lives inside it.
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS s = IoCallDriver(ext->lower, irp);
    RtlFreeUnicodeString(&ext->link);
    if (ext->work) IoFreeWorkItem(ext->work);
    IoDetachDevice(ext->lower);
    IoDeleteDevice(device);
    return s;
  }
  default:
    break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

// Runs on a system worker thread. The slot is cleared before completion, since the sender may
// issue the next request as soon as this one returns. STATUS_BUFFER_OVERFLOW is a warning, so the
// 3 bytes still reach the caller.
VOID FinishLater(PDEVICE_OBJECT device, PVOID) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  PIRP irp = ext->later;
  ext->later = nullptr;
  Complete(irp, STATUS_BUFFER_OVERFLOW, 3);
}

// Entered with the cancel spin lock held. Unlinking and counting happen under it; it is then
// released with the IRQL saved in the IRP, before the request is completed.
VOID CancelHeld(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  {
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.held--;
  }
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Hold(DeviceExtension* ext, PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // IoCancelIrp sets this flag under the same lock, so a cancel is either seen here or finds the
  // routine installed below.
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  // Must come before the lock is released, because from then on another thread may complete the
  // IRP.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelHeld);
  InsertTailList(&ext->held, &irp->Tail.Overlay.ListEntry);
  {
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.held++;
  }
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Completes every held request that its cancel routine has not taken yet.
void ReleaseHeld(DeviceExtension* ext) {
  // Requests are gathered here and completed only after the cancel spin lock is released.
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(&ext->held)) {
    PLIST_ENTRY e = RemoveHeadList(&ext->held);
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // A null return means IoCancelIrp already took the routine and CancelHeld is waiting for the
    // lock. Pointing the entry at itself makes its RemoveEntryList harmless, and CancelHeld lowers
    // the count, so each request is counted off once.
    if (!IoSetCancelRoutine(irp, nullptr)) {
      InitializeListHead(e);  // the cancel routine is on its way and unlinks it
      continue;
    }
    InsertTailList(&done, e);
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.held--;
  }
  IoReleaseCancelSpinLock(irql);
  while (!IsListEmpty(&done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
    Complete(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
  switch (sl->Parameters.DeviceIoControl.IoControlCode) {
  // METHOD_BUFFERED shares one system buffer between input and output, so the data is already in
  // place and only the length is chosen: 8 bytes in with room for 4 gives 4.
  case IOCTL_TEST_ECHO:
    return Complete(irp, STATUS_SUCCESS, in < out ? in : out);
  case IOCTL_TEST_OVERSIZED:
    return Complete(irp, STATUS_SUCCESS, out + 10);
  case IOCTL_TEST_FILL_DIRECT: {
    if (!irp->MdlAddress) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    RtlFillMemory(p, MmGetMdlByteCount(irp->MdlAddress), 0xAB);
    return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
  }
  case IOCTL_TEST_LATER:
    IoMarkIrpPending(irp);
    // Stored before the work item is queued, since FinishLater may run at once on another thread.
    ext->later = irp;
    IoQueueWorkItem(ext->work, FinishLater, DelayedWorkQueue, nullptr);
    return STATUS_PENDING;
  case IOCTL_TEST_HOLD:
    return Hold(ext, irp);
  case IOCTL_TEST_RELEASE:
    ReleaseHeld(ext);
    return Complete(irp, STATUS_SUCCESS, 0);
  default:
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const UNICODE_STRING& n = sl->FileObject->FileName;
  std::lock_guard<std::mutex> l(g_record_mu);
  g_record.majors.push_back(sl->MajorFunction);
  g_record.last_file_name.assign(n.Buffer ? n.Buffer : L"", n.Length / sizeof(WCHAR));
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.majors.push_back(sl->MajorFunction);
  }
  // Read and Write parameters have the same layout, so this length serves both major functions.
  ULONG length = sl->Parameters.Read.Length;
  PUCHAR p = nullptr;
  if (device->Flags & DO_BUFFERED_IO)
    p = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  else if (irp->MdlAddress)
    p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  // A zero-length request may come without a buffer and goes on, as the loops then touch nothing.
  if (length && !p) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (sl->MajorFunction == IRP_MJ_READ) {
    for (ULONG i = 0; i < length; i++) p[i] = UCHAR(i);
    return Complete(irp, STATUS_SUCCESS, length);
  }
  // The reported length tells the sender about the data: {0x80, 0x80} sums to 256 and reports 2,
  // while {1, 2, 3} sums to 6 and also reports 2. An empty write sums to 0, so length - 1 cannot
  // wrap.
  ULONG sum = 0;
  for (ULONG i = 0; i < length; i++) sum += p[i];
  return Complete(irp, STATUS_SUCCESS, sum % 256 == 0 ? length : length - 1);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> l(g_record_mu);
    g_record.majors.push_back(sl->MajorFunction);
  }
  if (sl->MajorFunction == IRP_MJ_CLEANUP) {
    // Empties the whole list without looking at the file object, so requests sent through other
    // handles are completed too.
    ReleaseHeld(ext);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (sl->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    return PoCallDriver(ext->lower, irp);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  if (!NT_SUCCESS(g_config.add_device_status)) return g_config.add_device_status;
  PDEVICE_OBJECT device;
  NTSTATUS s = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                              g_config.exclusive ? TRUE : FALSE, &device);
  if (!NT_SUCCESS(s)) return s;
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  ext->self = device;
  ext->later = nullptr;
  InitializeListHead(&ext->held);
  ext->work = IoAllocateWorkItem(device);
  s = IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &ext->link);
  // A failed work item allocation gives only a null pointer, so it is turned into a status here.
  if (!NT_SUCCESS(s) || !ext->work) {
    if (ext->work) IoFreeWorkItem(ext->work);
    IoDeleteDevice(device);
    return NT_SUCCESS(s) ? STATUS_INSUFFICIENT_RESOURCES : s;
  }
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  // DispatchReadWrite tests the same flag to find its data. DO_DEVICE_INITIALIZING is cleared
  // last, because the device cannot be opened while it is set.
  device->Flags |= g_config.buffered_io ? DO_BUFFERED_IO : DO_DIRECT_IO;
  device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { g_record.unloads++; }

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  g_record.entries++;
  // The length is in bytes and the string need not be terminated, hence the explicit character
  // count.
  g_record.registry_path.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
  // Parameters\Value, read the way drivers read their parameters.
  WCHAR path[300];
  UNICODE_STRING key = {0, sizeof(path), path};
  RtlCopyUnicodeString(&key, RegistryPath);
  RtlAppendUnicodeToString(&key, L"\\Parameters");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &key, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h;
  if (NT_SUCCESS(ZwOpenKey(&h, KEY_READ, &oa))) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Value");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG got;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // Only a four-byte REG_DWORD is accepted. Otherwise parameter keeps its default.
    if (NT_SUCCESS(ZwQueryValueKey(h, &name, KeyValuePartialInformation, info, sizeof buffer, &got)) &&
        info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
      memcpy(&g_record.parameter, info->Data, sizeof(ULONG));
    ZwClose(h);
  }
  PVOID extension;
  // The address of g_record serves as the unique identifier under which the extension is
  // registered.
  NTSTATUS s = IoAllocateDriverObjectExtension(DriverObject, &g_record, sizeof(ULONG), &extension);
  if (!NT_SUCCESS(s)) return s;
  *static_cast<ULONG*>(extension) = 0x5A5A;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = Unload;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOther;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOther;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchOther;
  DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchOther;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  (void)kTag;
  return STATUS_SUCCESS;
}

// Both branches wait, because the event and iosb live on this stack frame and are written when the
// IRP completes. The status returned is the final one from iosb.
NTSTATUS submit_urb(PDEVICE_OBJECT device, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  if (IoCallDriver(device, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  else
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

// Reads the configuration descriptor, picks interface 0 and selects it. Each handle pointer may be
// null, and pipes, when given, needs room for every pipe of the interface.
NTSTATUS select_configuration(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE* out_0x01, USBD_PIPE_HANDLE* in_0x82,
                              USBD_PIPE_HANDLE* int_0x83, USBD_PIPE_INFORMATION* pipes) {
  UCHAR buffer[256];
  auto* urb = reinterpret_cast<PURB>(buffer);
  memset(buffer, 0, sizeof buffer);
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, buffer + 128, nullptr, 128, nullptr);
  NTSTATUS s = submit_urb(pdo, urb);
  if (!NT_SUCCESS(s)) return s;
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer + 128);
  // Each -1 is a wildcard, so only interface number 0 and alternate setting 0 have to match.
  PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 0, -1, -1, -1);
  if (!iface) return STATUS_UNSUCCESSFUL;
  // The entry with a null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[2] = {{iface, nullptr}, {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(cfg, list);
  if (!select) return STATUS_INSUFFICIENT_RESOURCES;
  s = submit_urb(pdo, select);
  if (NT_SUCCESS(s)) {
    // This points into the select URB, so everything needed is copied out before ExFreePool.
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    for (ULONG k = 0; k < info->NumberOfPipes; k++) {
      USBD_PIPE_INFORMATION& p = info->Pipes[k];
      if (pipes) pipes[k] = p;
      if (p.EndpointAddress == 0x01 && out_0x01) *out_0x01 = p.PipeHandle;
      if (p.EndpointAddress == 0x82 && in_0x82) *in_0x82 = p.PipeHandle;
      if (p.EndpointAddress == 0x83 && int_0x83) *int_0x83 = p.PipeHandle;
    }
  }
  ExFreePool(select);
  return s;
}

}  // namespace testkit
