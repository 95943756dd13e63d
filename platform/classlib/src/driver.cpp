// The library's driver entry, the one driver object, the dispatch routine of the ten major
// functions, AddDevice and unload; and the IRP wrapper.
#include "internal.h"

namespace {

KDriver* g_Driver = NULL;

NTSTATUS DispatchRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KDevice* device = DeviceObject->DeviceExtension ? *static_cast<KDevice**>(DeviceObject->DeviceExtension) : NULL;
  if (!device) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  return device->Dispatch(KIrp(Irp));
}

NTSTATUS AddDeviceRoutine(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  NTSTATUS status = g_Driver->AddDevice(PhysicalDeviceObject);
  if (NT_SUCCESS(status))
    for (PDEVICE_OBJECT d = DriverObject->DeviceObject; d; d = d->NextDevice)
      d->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return status;
}

VOID UnloadRoutine(PDRIVER_OBJECT) {
  if (g_Driver) {
    g_Driver->Unload();
    delete g_Driver;
    g_Driver = NULL;
  }
  RunStaticDestructors();
}

const UCHAR kMajors[] = {IRP_MJ_CREATE,  IRP_MJ_CLOSE,          IRP_MJ_READ,
                         IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                         IRP_MJ_CLEANUP, IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
                         IRP_MJ_PNP};

}  // namespace

struct KDriverEntryAccess {
  static NTSTATUS Enter(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    RunStaticConstructors();
    KDriver* driver = CreateDriverInstance();
    if (!driver) {
      RunStaticDestructors();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->m_pDriverObject = DriverObject;
    USHORT bytes = RegistryPath ? RegistryPath->Length : 0;
    driver->m_RegistryPath.Buffer =
        static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), DefaultPoolTag));
    if (!driver->m_RegistryPath.Buffer) {
      delete driver;
      RunStaticDestructors();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->m_RegistryPath.Length = bytes;
    driver->m_RegistryPath.MaximumLength = USHORT(bytes + sizeof(WCHAR));
    if (bytes) RtlCopyMemory(driver->m_RegistryPath.Buffer, RegistryPath->Buffer, bytes);
    driver->m_RegistryPath.Buffer[bytes / sizeof(WCHAR)] = 0;
    g_Driver = driver;

    for (UCHAR major : kMajors) DriverObject->MajorFunction[major] = DispatchRoutine;
    DriverObject->DriverUnload = UnloadRoutine;
    DriverObject->DriverExtension->AddDevice = AddDeviceRoutine;

    NTSTATUS status = driver->DriverEntry(&driver->m_RegistryPath);
    if (!NT_SUCCESS(status)) {
      delete driver;
      g_Driver = NULL;
      RunStaticDestructors();
    }
    return status;
  }
};

extern "C" NTSTATUS KDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return KDriverEntryAccess::Enter(DriverObject, RegistryPath);
}

KDriver::KDriver() : m_pDriverObject(NULL) {
  m_RegistryPath.Buffer = NULL;
  m_RegistryPath.Length = m_RegistryPath.MaximumLength = 0;
}

KDriver::~KDriver() {
  if (m_RegistryPath.Buffer) ExFreePoolWithTag(m_RegistryPath.Buffer, DefaultPoolTag);
  m_RegistryPath.Buffer = NULL;
}

VOID KDriver::Unload() {}

KDriver* KDriver::DriverInstance() { return g_Driver; }

// -----------------------------------------------------------------------------------------------
// IRPs

NTSTATUS KIrp::Complete(NTSTATUS Status, CCHAR Boost) {
  m_Irp->IoStatus.Status = Status;
  IoCompleteRequest(m_Irp, Boost);
  return Status;
}

NTSTATUS KIrp::PnpComplete(KPnpDevice* pDevice, NTSTATUS Status, CCHAR Boost) {
  BOOLEAN counted = IsCountedMajor(MajorFunction());
  m_Irp->IoStatus.Status = Status;
  if (counted) pDevice->DecrementOutstandingRequestCount();
  IoCompleteRequest(m_Irp, Boost);
  return Status;
}

KIrp KIrp::Allocate(CCHAR StackSize) { return KIrp(IoAllocateIrp(StackSize, FALSE)); }

VOID KIrp::Deallocate(KIrp I) {
  if (!I.IsNull()) IoFreeIrp(I);
}
