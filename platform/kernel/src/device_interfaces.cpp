// Device interfaces: registered by drivers on a PDO (named after the bus's instance path and the
// interface class), enabled and disabled by them, disabled by the PnP manager as a device goes,
// and listed for user mode as "\\?\usb#...#{guid}".
#include "machine_impl.h"

namespace sim {

// The loop goes on after a match because one PDO may have registered several classes or reference
// strings. Records stay in the list with their pdo, so a name can still be looked up and
// registered again later.
void Machine::Impl::disable_interfaces(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> l(mu);
  for (auto& i : interfaces)
    if (i.pdo == pdo) i.enabled = false;
}

std::vector<std::wstring> Machine::interfaces(const GUID& interface_class, bool enabled_only) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<std::wstring> out;
  for (auto& i : impl_->interfaces) {
    // A record without a PDO is left out even when the caller asks for disabled interfaces too.
    if (!IsEqualGUID(i.guid, interface_class) || !i.pdo) continue;
    if (enabled_only && !i.enabled) continue;
    out.push_back(L"\\\\?\\" + core::to_lower(i.kernel_name.substr(4)));
  }
  return out;
}

}  // namespace sim

using sim::current_impl;

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  sim::Machine::Impl* m = current_impl();
  // Only a device object marked as a PDO has a port to name the interface after. The pointer is
  // read without a null check, so callers must pass a real device object.
  if (!m || !PhysicalDeviceObject->DeviceObjectExtension->is_pdo) return STATUS_INVALID_DEVICE_REQUEST;
  unsigned port = PhysicalDeviceObject->DeviceObjectExtension->port;
  std::wstring name = m->hc.instance_path(port) + L"#" + sim::core::guid_string(*InterfaceClassGuid);
  if (ReferenceString && ReferenceString->Length)
    name += L"\\" + std::wstring(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  // The extra character is the terminator: it counts in MaximumLength but not in Length, and
  // wmemcpy below copies it along.
  size_t bytes = (name.size() + 1) * sizeof(WCHAR);
  auto* buf = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, sim::kTagInterface));
  if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
  wmemcpy(buf, name.c_str(), name.size() + 1);
  // The pool buffer now belongs to the caller through SymbolicLinkName. The record keeps its own
  // copy of the name, so freeing the buffer does not affect the list.
  SymbolicLinkName->Buffer = buf;
  SymbolicLinkName->Length = USHORT(name.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = USHORT(bytes);
  std::lock_guard<std::mutex> l(m->mu);
  for (auto& i : m->interfaces) {
    // The same port, ids, class and reference string give the same name, as when a device is
    // plugged in again. The existing record is then bound to the new PDO instead of adding a
    // duplicate, and its enabled flag is left as it was.
    if (sim::core::to_lower(i.kernel_name) == sim::core::to_lower(name)) {
      i.pdo = PhysicalDeviceObject;
      return STATUS_SUCCESS;
    }
  }
  sim::InterfaceRec rec;
  rec.kernel_name = name;
  rec.guid = *InterfaceClassGuid;
  rec.pdo = PhysicalDeviceObject;
  rec.port = port;
  m->interfaces.push_back(rec);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  sim::Machine::Impl* m = current_impl();
  if (!m || !SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::wstring name =
      sim::core::to_lower(std::wstring(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR)));
  std::lock_guard<std::mutex> l(m->mu);
  for (auto& i : m->interfaces) {
    // Names are compared in lower case, so the caller's spelling need not match the registered
    // one. A record without a PDO cannot be switched and counts as not found.
    if (sim::core::to_lower(i.kernel_name) == name && i.pdo) {
      i.enabled = Enable != FALSE;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
