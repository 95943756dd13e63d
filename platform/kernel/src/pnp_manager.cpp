// The PnP manager: a device node per port, the function driver loaded with the first box and
// unloaded with its last device, AddDevice and START_DEVICE at a plug, the stop and removal
// sequences (orderly, or a surprise removal when the cable is pulled), and the PnP and power
// requests tests send.
#include "machine_impl.h"

namespace sim {

using core::fault;
using namespace io_internal;

// Takes a port's device from plug to removal: creates its PDO, loads the function driver on
// demand, has it add and start the device, and later tears the stack down. Requests to the stack
// are synchronous, so each step sees the driver's answer before the next begins. pnp_mu serializes
// whole operations, and the internal helpers expect their caller to hold it; mu covers short
// updates of node fields and is released before a request is sent. Teardown goes through
// remove_node, which may also unload the driver.
NTSTATUS Machine::Impl::pnp(unsigned port, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill) {
  PDEVICE_OBJECT pdo = nodes[port].pdo;
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  return send_sync(top_of_stack(pdo), IRP_MJ_PNP, minor, fill);
}

void Machine::Impl::query_capabilities(unsigned port) {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  // The request can point at the local caps because pnp returns only after the IRP has completed.
  // On failure the node keeps its earlier capabilities.
  if (NT_SUCCESS(pnp(port, IRP_MN_QUERY_CAPABILITIES,
                     [&](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = &caps; })))
    nodes[port].caps = caps;
}

void Machine::Impl::set_state(unsigned port, DeviceState s) {
  std::lock_guard<std::mutex> l(mu);
  nodes[port].state = s;
}

// REMOVE_DEVICE, then the bus deletes its PDO; the driver goes when its last device has.
void Machine::Impl::remove_node(unsigned port, DeviceState after) {
  {
    // Closing the gate before waiting keeps new requests from entering while the count drains. A
    // dispatch routine that never returns would block the removal here, with pnp_mu held.
    std::unique_lock<std::mutex> l(mu);
    nodes[port].io_closed = true;
    io_cv.wait(l, [&] { return nodes[port].dispatching == 0; });
  }
  PDEVICE_OBJECT pdo = nodes[port].pdo;
  disable_interfaces(pdo);
  if (pdo->AttachedDevice) pnp(port, IRP_MN_REMOVE_DEVICE);
  hc.forget_pdo(port);
  {
    std::lock_guard<std::mutex> l(mu);
    // The interface records outlive the device, so they must drop their pointer before the PDO is
    // deleted.
    for (auto& i : interfaces)
      if (i.pdo == pdo) i.pdo = nullptr;
    nodes[port].pdo = nullptr;
    nodes[port].state = after;
    nodes[port].remove_when_closed = false;
  }
  if (pdo->AttachedDevice) {
    fault("REMOVE_DEVICE completed but a device object is still attached to the PDO of port %u", port);
    IoDetachDevice(pdo);
  }
  IoDeleteDevice(pdo);
  unload_if_unused();
}

// Does nothing while the driver owns a device object or has one attached to some port's PDO.
// Clearing the pointer afterwards makes the next plug run DriverEntry again.
void Machine::Impl::unload_if_unused() {
  if (!driver || driver->DeviceObject) return;
  for (auto& n : nodes)
    if (n.pdo && n.pdo->AttachedDevice) return;
  if (driver->DriverUnload) driver->DriverUnload(driver);
  if (driver->DeviceObject) fault("DriverUnload returned with device objects left");
  delete_driver_object(driver);
  driver = nullptr;
}

NTSTATUS Machine::Impl::load_driver() {
  if (driver) return STATUS_SUCCESS;
  if (!driver_entry) return STATUS_NOT_FOUND;
  PDRIVER_OBJECT d = create_driver_object(L"\\Driver\\" + service);
  d->DriverInit = driver_entry;
  // ServiceKeyName borrows the buffer of service, so that string must not change while the driver
  // object exists.
  d->DriverExtension->ServiceKeyName.Buffer = const_cast<PWCH>(service.c_str());
  d->DriverExtension->ServiceKeyName.Length = USHORT(service.size() * sizeof(WCHAR));
  d->DriverExtension->ServiceKeyName.MaximumLength = d->DriverExtension->ServiceKeyName.Length;
  // The driver gets its own copy of the path string each load: it must copy what it keeps.
  path_buffer.assign(reg_path.begin(), reg_path.end());
  path_buffer.push_back(0);
  UNICODE_STRING path;
  path.Buffer = path_buffer.data();
  // Length leaves out the terminator and MaximumLength includes it: with 2-byte characters, a path
  // of 10 gives 20 and 22.
  path.Length = USHORT(reg_path.size() * sizeof(WCHAR));
  path.MaximumLength = USHORT(path.Length + sizeof(WCHAR));
  NTSTATUS s = driver_entry(d, &path);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    fault("DriverEntry returned at IRQL %d", KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
  entry_status = s;
  if (!NT_SUCCESS(s)) {
    if (d->DeviceObject) fault("DriverEntry failed but left device objects");
    delete_driver_object(d);
    return s;
  }
  // Set only on success, so after a failed DriverEntry the next plug tries the load again.
  driver = d;
  return s;
}

// Shared by the first start and the restart after a stop. On failure the PDO is gone when this
// returns, but function_present stays set, so plug answers STATUS_DEVICE_BUSY until the port is
// unplugged.
NTSTATUS Machine::Impl::start(unsigned port) {
  NTSTATUS s = pnp(port, IRP_MN_START_DEVICE);
  if (NT_SUCCESS(s)) {
    set_state(port, DeviceState::kStarted);
    query_capabilities(port);
    return s;
  }
  remove_node(port, DeviceState::kStartFailed);
  return s;
}

NTSTATUS Machine::Impl::plug(unsigned port, UsbFunction* function, UsbSpeed speed) {
  std::lock_guard<std::mutex> p(pnp_mu);
  if (port >= nodes.size() || !function) return STATUS_INVALID_PARAMETER;
  if (nodes[port].function_present) return STATUS_DEVICE_BUSY;
  PDEVICE_OBJECT pdo = create_pdo(bus_driver, port);
  if (!pdo) return STATUS_INSUFFICIENT_RESOURCES;
  // Windows refuses attachments to a device object that still carries this flag, so it is cleared
  // before AddDevice receives the PDO.
  pdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  hc.attach(port, function, speed, pdo);
  {
    std::lock_guard<std::mutex> l(mu);
    nodes[port] = Node();
    // A fresh number per plug tells this device from an earlier one on the same port, to which an
    // open file may still belong.
    nodes[port].generation = ++generations;
    nodes[port].function_present = true;
    nodes[port].pdo = pdo;
    nodes[port].state = DeviceState::kNoDriver;
  }
  NTSTATUS s = load_driver();
  // The node stays in kNoDriver with its PDO in place; surprise_removal cleans that up at the
  // unplug.
  if (!NT_SUCCESS(s)) return s;
  if (!driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
  s = driver->DriverExtension->AddDevice(driver, pdo);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    fault("AddDevice returned at IRQL %d", KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
  if (!NT_SUCCESS(s)) {
    if (pdo->AttachedDevice) fault("AddDevice failed but left a device attached to the PDO");
    unload_if_unused();
    return s;
  }
  if (!pdo->AttachedDevice) fault("AddDevice succeeded without attaching a device to the PDO");
  set_state(port, DeviceState::kAdded);
  return start(port);
}

// The cable is out: the bus fails what is in flight, then the PnP manager tells the stack.
void Machine::Impl::surprise_removal(unsigned port) {
  std::lock_guard<std::mutex> p(pnp_mu);
  if (port >= nodes.size() || !nodes[port].function_present) return;
  hc.detach(port);
  bool remove_now;
  {
    std::lock_guard<std::mutex> l(mu);
    nodes[port].function_present = false;
  }
  Node& n = nodes[port];
  // An orderly removal or a failed start has already taken the PDO, so only the port's state is
  // left to reset.
  if (!n.pdo) {
    set_state(port, DeviceState::kEmpty);
    return;
  }
  // With no driver attached there is nobody to notify, and the node can go at once.
  if (n.state == DeviceState::kNoDriver || !n.pdo->AttachedDevice) {
    remove_node(port, DeviceState::kEmpty);
    return;
  }
  if (n.state != DeviceState::kSurpriseRemoved) {
    disable_interfaces(n.pdo);
    pnp(port, IRP_MN_SURPRISE_REMOVAL);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    n.state = DeviceState::kSurpriseRemoved;
    // The handle count is read and the flag set under one hold of mu, so the decision matches the
    // count. With two handles open, REMOVE_DEVICE is put off until last_handle_closed finds the
    // count at 0.
    remove_now = n.open_handles == 0;
    n.remove_when_closed = !remove_now;
  }
  if (remove_now) remove_node(port, DeviceState::kEmpty);
}

// Checks again under both locks, because the node may have changed since the handle was closed.
// remove_node clears remove_when_closed, so a repeated call does nothing. The caller must hold
// neither mutex, as they are not recursive.
void Machine::Impl::last_handle_closed(unsigned port) {
  std::lock_guard<std::mutex> p(pnp_mu);
  bool go;
  {
    std::lock_guard<std::mutex> l(mu);
    go = nodes[port].remove_when_closed && nodes[port].open_handles == 0 && nodes[port].pdo;
  }
  if (go) remove_node(port, nodes[port].function_present ? DeviceState::kRemoved : DeviceState::kEmpty);
}

NTSTATUS Machine::Impl::remove(unsigned port) {
  std::lock_guard<std::mutex> p(pnp_mu);
  if (port >= nodes.size() || !nodes[port].pdo || !nodes[port].pdo->AttachedDevice) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS s = pnp(port, IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(s)) {
    // Drivers that had already agreed to the query are told to resume normal work.
    pnp(port, IRP_MN_CANCEL_REMOVE_DEVICE);
    return s;
  }
  remove_node(port, DeviceState::kRemoved);
  return s;
}

// Accepts only a started device. If the restart fails, start removes the node, so the device does
// not stay in kStopped.
NTSTATUS Machine::Impl::stop_and_restart(unsigned port) {
  std::lock_guard<std::mutex> p(pnp_mu);
  if (port >= nodes.size() || !nodes[port].pdo || nodes[port].state != DeviceState::kStarted)
    return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS s = pnp(port, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(s)) {
    pnp(port, IRP_MN_CANCEL_STOP_DEVICE);
    return s;
  }
  pnp(port, IRP_MN_STOP_DEVICE);
  set_state(port, DeviceState::kStopped);
  return start(port);
}

void HostController::post_surprise_removal(unsigned port) {
  Machine::Impl* m = owner_;
  // Run on the system worker, so the caller waits neither for pnp_mu nor for the driver. If the
  // port has been emptied by then, the task returns without doing anything.
  m->post_worker([m, port] { m->surprise_removal(port); });
}

NTSTATUS Machine::plug(unsigned port, UsbFunction* function, UsbSpeed speed) {
  return impl_->plug(port, function, speed);
}
void Machine::unplug(unsigned port) { impl_->surprise_removal(port); }
NTSTATUS Machine::remove(unsigned port) { return impl_->remove(port); }
NTSTATUS Machine::stop_and_restart(unsigned port) { return impl_->stop_and_restart(port); }

// Returns only the status; the capabilities gathered here are dropped. The node's state is not
// updated either, so a STOP_DEVICE sent this way leaves device_state as it was.
NTSTATUS Machine::send_pnp(unsigned port, UCHAR minor_function) {
  std::lock_guard<std::mutex> p(impl_->pnp_mu);
  if (port >= impl_->nodes.size()) return STATUS_INVALID_PARAMETER;
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  return impl_->pnp(port, minor_function, [&](PIO_STACK_LOCATION sl) {
    if (minor_function == IRP_MN_QUERY_CAPABILITIES) sl->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
}

NTSTATUS Machine::send_power(unsigned port, UCHAR minor_function, POWER_STATE_TYPE type, POWER_STATE state) {
  std::lock_guard<std::mutex> p(impl_->pnp_mu);
  if (port >= impl_->nodes.size() || !impl_->nodes[port].pdo) return STATUS_NO_SUCH_DEVICE;
  // pnp_mu stays held until the power IRP completes, so no removal can take the stack away
  // meanwhile.
  return impl_->send_sync(top_of_stack(impl_->nodes[port].pdo), IRP_MJ_POWER, minor_function,
                          [&](PIO_STACK_LOCATION sl) {
                            sl->Parameters.Power.Type = type;
                            sl->Parameters.Power.State = state;
                            sl->Parameters.Power.ShutdownType = PowerActionNone;
                          });
}

DeviceState Machine::device_state(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].state : DeviceState::kEmpty;
}

// The pointer comes without a reference, so a later removal can leave it stale.
PDEVICE_OBJECT Machine::pdo(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].pdo : nullptr;
}

// Zero-filled for a port out of range, and after a plug until a query has succeeded.
DEVICE_CAPABILITIES Machine::capabilities(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].caps : DEVICE_CAPABILITIES{};
}

}  // namespace sim
