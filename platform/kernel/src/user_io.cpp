// The I/O manager's user side: a path resolved to a device (a device interface or a named
// device object), handles and the file objects behind them, the create, read, write, control,
// cleanup and close requests an application sends, each synchronous, and the functions of
// sim::io that platform/winapi is built on.
#include "machine_impl.h"

namespace sim {

using namespace io_internal;

// Under mu (the interfaces, and the PDO they name, stay as they are meanwhile).
NTSTATUS Machine::Impl::resolve(const std::wstring& path, PDEVICE_OBJECT* target, int* port, std::wstring* rest) {
  std::wstring lower = core::to_lower(path);
  auto rest_ok = [&](size_t n) { return lower.size() == n || lower[n] == L'\\'; };
  if (lower.compare(0, 4, L"\\\\?\\") == 0 || lower.compare(0, 4, L"\\??\\") == 0) {
    std::wstring tail = lower.substr(4);
    for (auto& i : interfaces) {
      std::wstring name = core::to_lower(i.kernel_name.substr(4));
      if (tail.compare(0, name.size(), name) == 0 && (tail.size() == name.size() || tail[name.size()] == L'\\')) {
        if (!i.enabled || !i.pdo) return STATUS_OBJECT_NAME_NOT_FOUND;
        *target = i.pdo;
        *port = int(i.port);
        *rest = path.substr(4 + name.size());
        return STATUS_SUCCESS;
      }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  for (size_t n = lower.size(); n > 0; n--) {
    if (!rest_ok(n)) continue;
    if (PDEVICE_OBJECT d = find_named_device(path.substr(0, n))) {
      *target = d;
      PDEVICE_OBJECT bottom = bottom_of_stack(d);
      *port = bottom->DeviceObjectExtension->is_pdo ? int(bottom->DeviceObjectExtension->port) : -1;
      *rest = path.substr(n);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

bool Machine::Impl::stack_has(PDEVICE_OBJECT top, ULONG flag) {
  for (PDEVICE_OBJECT d = top; d; d = d->DeviceObjectExtension->lower)
    if (d->Flags & flag) return true;
  return false;
}

NTSTATUS Machine::Impl::create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb) {
  *handle = nullptr;
  PDEVICE_OBJECT dev;
  int port;
  std::wstring rest;
  NTSTATUS s;
  iosb->Information = 0;
  PDEVICE_OBJECT top;
  uint64_t generation = 0;
  {
    // The lookup, the checks and the reference in one hold of mu: a removal (which closes the
    // node's I/O under mu first, then waits for the dispatches under way) cannot delete the
    // stack in between.
    std::lock_guard<std::mutex> l(mu);
    s = resolve(path, &dev, &port, &rest);
    if (!NT_SUCCESS(s)) return iosb->Status = s;
    top = top_of_stack(dev);
    if (port >= 0) {
      Node& n = nodes[size_t(port)];
      if (n.state != DeviceState::kStarted && n.state != DeviceState::kAdded && n.state != DeviceState::kStopped)
        return iosb->Status = STATUS_NO_SUCH_DEVICE;
      if (n.io_closed || !n.pdo) return iosb->Status = STATUS_NO_SUCH_DEVICE;
      if (stack_has(top, DO_DEVICE_INITIALIZING)) return iosb->Status = STATUS_NO_SUCH_DEVICE;
      if (stack_has(top, DO_EXCLUSIVE) && n.open_handles > 0) return iosb->Status = STATUS_ACCESS_DENIED;
      n.open_handles++;
      n.dispatching++;  // the create's own dispatch
      generation = n.generation;
    } else if (top->Flags & DO_DEVICE_INITIALIZING) {
      return iosb->Status = STATUS_NO_SUCH_DEVICE;
    }
    reference_device(top);
  }
  auto* fo = new FILE_OBJECT();
  memset(fo, 0, sizeof *fo);
  fo->Type = IO_TYPE_FILE;
  fo->Size = sizeof(FILE_OBJECT);
  fo->DeviceObject = dev;
  fo->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL)) ? TRUE : FALSE;
  fo->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)) ? TRUE : FALSE;
  if (!rest.empty()) {
    fo->FileName.Buffer = new WCHAR[rest.size() + 1];
    wmemcpy(fo->FileName.Buffer, rest.c_str(), rest.size() + 1);
    fo->FileName.Length = USHORT(rest.size() * sizeof(WCHAR));
    fo->FileName.MaximumLength = USHORT(fo->FileName.Length + sizeof(WCHAR));
  }
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = access;
  ULONG_PTR info = 0;
  s = send_sync(
      top, IRP_MJ_CREATE, 0,
      [&](PIO_STACK_LOCATION sl) {
        sl->FileObject = fo;
        sl->Parameters.Create.SecurityContext = &security;
        sl->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
        sl->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
      },
      &info, [&] { leave_dispatch(port); });
  iosb->Status = s;
  iosb->Information = info;
  if (!NT_SUCCESS(s)) {
    delete[] fo->FileName.Buffer;
    delete fo;
    dereference_device(top);
    if (port >= 0) release_handle(unsigned(port), generation);
    return s;
  }
  std::lock_guard<std::mutex> l(mu);
  HANDLE h = reinterpret_cast<HANDLE>(ULONG_PTR(0x1000 + 4 * (++next_handle)));
  auto* of = new OpenFile{fo, top, port, generation};
  files[h] = of;
  file_objects.insert(of);
  *handle = h;
  return s;
}

// Under mu: whether a request on the file may go to its stack now; if so it counts as
// dispatching until leave_dispatch.
bool Machine::Impl::enter_dispatch(OpenFile* of) {
  if (of->port < 0) return !of->target->DeviceObjectExtension->deleted;
  Node& n = nodes[size_t(of->port)];
  if (n.io_closed || n.generation != of->generation) return false;
  n.dispatching++;
  return true;
}

void Machine::Impl::leave_dispatch(int port) {
  if (port < 0) return;
  std::lock_guard<std::mutex> l(mu);
  if (--nodes[size_t(port)].dispatching == 0) io_cv.notify_all();
}

// A handle of the port's device instance `generation` has gone. One of an instance that has
// been removed since (the port may hold a new one by now) counts for nothing.
void Machine::Impl::release_handle(unsigned port, uint64_t generation) {
  bool last;
  {
    std::lock_guard<std::mutex> l(mu);
    if (nodes[port].generation != generation) return;
    last = --nodes[port].open_handles == 0 && nodes[port].remove_when_closed;
  }
  if (last) last_handle_closed(port);
}

PFILE_OBJECT Machine::Impl::file_of_handle(HANDLE h) {
  std::lock_guard<std::mutex> l(mu);
  auto it = files.find(h);
  return it == files.end() ? nullptr : it->second->file;
}

// A request on the file is over: the last one of a file whose handle is closed takes it.
void Machine::Impl::end_request(OpenFile* of) {
  bool last;
  {
    std::lock_guard<std::mutex> l(mu);
    last = --of->requests == 0 && of->handle_closed;
  }
  if (last) release_file(of);
}

// Sends a thread IRP built by `build` (which may fail) for the file and waits for it. The file
// object and the target device stay referenced until the request has completed.
NTSTATUS Machine::Impl::file_request(HANDLE h, IO_STATUS_BLOCK* iosb,
                                     const std::function<PIRP(PDEVICE_OBJECT, KEVENT*, IO_STATUS_BLOCK*)>& build) {
  OpenFile* of;
  iosb->Information = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = files.find(h);
    if (it == files.end()) return iosb->Status = STATUS_INVALID_HANDLE;
    of = it->second;
    if (!enter_dispatch(of)) return iosb->Status = STATUS_DELETE_PENDING;
    of->requests++;
  }
  reference_device(of->target);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK result{};
  PIRP irp = build(of->target, &done, &result);
  if (!irp) {
    leave_dispatch(of->port);
    dereference_device(of->target);
    end_request(of);
    return iosb->Status = STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = of->file;
  IoGetNextIrpStackLocation(irp)->FileObject = of->file;
  track_user_irp(irp, of->file);
  IoCallDriver(of->target, irp);
  leave_dispatch(of->port);
  KeWaitForSingleObject(&done, Executive, UserMode, FALSE, nullptr);
  dereference_device(of->target);
  end_request(of);
  *iosb = result;
  return result.Status;
}

NTSTATUS Machine::Impl::read_write(HANDLE h, UCHAR major, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
  return file_request(h, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) -> PIRP {
    PIRP irp = allocate_irp(target->StackSize, IrpKind::kThread);
    if (!irp) return nullptr;
    IrpBlock* b = block_of(irp);
    irp->UserEvent = done;
    irp->UserIosb = result;
    irp->UserBuffer = buffer;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->Parameters.Read.Length = length;
    if (target->Flags & DO_BUFFERED_IO) {
      if (length) {
        PVOID sb = ExAllocatePoolWithTag(NonPagedPool, length, pool_tag("Iosb"));
        if (!sb) {
          free_irp_block(b);
          return nullptr;
        }
        if (major == IRP_MJ_WRITE) memcpy(sb, buffer, length);
        irp->AssociatedIrp.SystemBuffer = sb;
        b->system_buffer_owned = true;
        b->copy_out = major == IRP_MJ_READ;
        b->out_buffer = buffer;
        b->out_length = length;
      }
    } else if (target->Flags & DO_DIRECT_IO) {
      if (length) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (!mdl) {
          free_irp_block(b);
          return nullptr;
        }
        MmProbeAndLockPages(mdl, UserMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
      }
    }
    return irp;
  });
}

// Cleanup or close of the file, unless its device instance has gone.
void Machine::Impl::send_file_irp(OpenFile* of, UCHAR major) {
  bool go;
  {
    std::lock_guard<std::mutex> l(mu);
    go = enter_dispatch(of);
  }
  if (!go) return;
  send_sync(
      of->target, major, 0, [&](PIO_STACK_LOCATION sl) { sl->FileObject = of->file; }, nullptr,
      [&] { leave_dispatch(of->port); });
}

void Machine::Impl::release_file(OpenFile* of) {
  send_file_irp(of, IRP_MJ_CLOSE);
  {
    std::lock_guard<std::mutex> l(mu);
    file_objects.erase(of);
  }
  delete[] of->file->FileName.Buffer;
  delete of->file;
  dereference_device(of->target);
  int port = of->port;
  uint64_t generation = of->generation;
  delete of;
  if (port >= 0) release_handle(unsigned(port), generation);
}

NTSTATUS Machine::Impl::close(HANDLE h) {
  OpenFile* of;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = files.find(h);
    if (it == files.end()) return STATUS_INVALID_HANDLE;
    of = it->second;
    files.erase(it);
    of->requests++;  // held through the cleanup
  }
  send_file_irp(of, IRP_MJ_CLEANUP);
  {
    std::lock_guard<std::mutex> l(mu);
    of->handle_closed = true;
  }
  end_request(of);
  return STATUS_SUCCESS;
}

// -----------------------------------------------------------------------------------------------
// The I/O manager's user side

namespace io {

NTSTATUS create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_OBJECT_NAME_NOT_FOUND;
  return m->create(path, access, handle, iosb);
}

NTSTATUS device_control(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                        IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->file_request(handle, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) {
    return IoBuildDeviceIoControlRequest(code, target, const_cast<void*>(in), in_length, out, out_length, FALSE, done,
                                         result);
  });
}

NTSTATUS internal_device_control(HANDLE handle, ULONG code, void* argument1, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->file_request(handle, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) {
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, TRUE, done, result);
    if (irp) IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    return irp;
  });
}

NTSTATUS read(HANDLE handle, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->read_write(handle, IRP_MJ_READ, buffer, length, iosb);
}

NTSTATUS write(HANDLE handle, const void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->read_write(handle, IRP_MJ_WRITE, const_cast<void*>(buffer), length, iosb);
}

NTSTATUS cancel(HANDLE handle, bool calling_thread_only) {
  Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  PFILE_OBJECT file = m->file_of_handle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  return cancel_user_irps(file, calling_thread_only) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS close(HANDLE handle) {
  Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  return m->close(handle);
}

size_t open_handles() {
  Machine::Impl* m = current_impl();
  if (!m) return 0;
  std::lock_guard<std::mutex> l(m->mu);
  return m->files.size();
}

}  // namespace io

}  // namespace sim
