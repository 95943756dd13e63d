// SELECT_CONFIGURATION and SELECT_INTERFACE: the interfaces the client asks for are looked up
// in the function's configuration descriptor, and a pipe is made for each of their endpoints
// (its handle goes back in the client's interface information).
#include "hc_internal.h"

namespace sim {

// The configuration descriptor's interface (number, alternate) and its endpoint descriptors.
static bool find_interface(const std::vector<uint8_t>& cfg, UCHAR number, UCHAR alternate,
                           const USB_INTERFACE_DESCRIPTOR** iface, std::vector<const USB_ENDPOINT_DESCRIPTOR*>* eps) {
  // Bytes 2 and 3 hold the total length, low byte first: 0x3C, 0x01 gives 316. It is capped at the
  // bytes really present, and fewer than 4 bytes give 0, so the walk never starts.
  size_t total = cfg.size() >= 4 ? std::min<size_t>(cfg.size(), size_t(cfg[2] | cfg[3] << 8)) : 0;
  const USB_INTERFACE_DESCRIPTOR* found = nullptr;
  for (size_t pos = 0; pos + 2 <= total;) {
    uint8_t len = cfg[pos], type = cfg[pos + 1];
    // A length of 0 would keep the walk in place for ever, and a descriptor running past the end
    // must not be read.
    if (len < 2 || pos + len > total) break;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      // The next interface descriptor, even another alternate of the same number, ends the
      // endpoint list. Other descriptor types in between are stepped over by their length.
      if (found) break;
      auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&cfg[pos]);
      if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate) found = d;
    } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      // Points into cfg itself, so the results are valid only while that vector is unchanged.
      eps->push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&cfg[pos]));
    }
    pos += len;
  }
  *iface = found;
  return found != nullptr;
}

// Fills one interface entry of the URB; room is the number of bytes from info to the URB's end.
// All checks come before the first write, so a failure leaves both info and pipes untouched.
static USBD_STATUS fill_interface(const std::vector<uint8_t>& cfg, PUSBD_INTERFACE_INFORMATION info, size_t room,
                                  std::vector<std::unique_ptr<HostController::Pipe>>* pipes,
                                  HostController::Pipe* (*make)(std::vector<std::unique_ptr<HostController::Pipe>>*)) {
  const USB_INTERFACE_DESCRIPTOR* d;
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
  if (!find_interface(cfg, info->InterfaceNumber, info->AlternateSetting, &d, &eps))
    return USBD_STATUS_INTERFACE_NOT_FOUND;
  // The structure already contains one pipe entry, so four endpoints need three more, and an
  // interface without endpoints is sized as if it had one.
  size_t need = GET_USBD_INTERFACE_SIZE(eps.empty() ? 1 : eps.size());
  // The client's Length is only a claim, so the space really left in the URB is checked as well.
  if (info->Length < need || room < need) return USBD_STATUS_BUFFER_TOO_SMALL;
  info->Class = d->bInterfaceClass;
  info->SubClass = d->bInterfaceSubClass;
  info->Protocol = d->bInterfaceProtocol;
  info->InterfaceHandle = const_cast<USB_INTERFACE_DESCRIPTOR*>(d);
  info->NumberOfPipes = ULONG(eps.size());
  for (size_t k = 0; k < eps.size(); k++) {
    HostController::Pipe* pipe = make(pipes);
    const USB_ENDPOINT_DESCRIPTOR* e = eps[k];
    pipe->address = e->bEndpointAddress;
    pipe->type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    // The low 11 bits are the packet size; the bits above carry other information. For example,
    // 0x1400 gives 1024.
    pipe->max_packet = uint16_t(e->wMaxPacketSize & 0x7FF);
    pipe->interval = e->bInterval;
    pipe->interface = d->bInterfaceNumber;
    USBD_PIPE_INFORMATION& pi = info->Pipes[k];
    pi.MaximumPacketSize = pipe->max_packet;
    pi.EndpointAddress = pipe->address;
    pi.Interval = pipe->interval;
    pi.PipeType = USBD_PIPE_TYPE(pipe->type);
    // The handle is the Pipe's own address. It survives growth and moves of the vector, which
    // holds the pipes through unique_ptr.
    pi.PipeHandle = pipe;
    // A limit set by the client is kept; only zero is replaced by the default.
    if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  }
  return USBD_STATUS_SUCCESS;
}

static HostController::Pipe* make_pipe(std::vector<std::unique_ptr<HostController::Pipe>>* pipes) {
  pipes->push_back(std::make_unique<HostController::Pipe>());
  return pipes->back().get();
}

void HostController::select_configuration(Port& p, Transfer* t) {
  auto& u = t->urb->UrbSelectConfiguration;
  // A null descriptor is the request to unconfigure: pending transfers are cancelled and the
  // function is set to configuration 0.
  if (!u.ConfigurationDescriptor) {
    clear_pipes(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    p.configuration = 0;
    p.fn->set_configuration(0);
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return;
  }
  const std::vector<uint8_t>& cfg = p.configuration_descriptor;
  // The size test comes first, because cfg[5], the configuration value, is read straight after it.
  if (cfg.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || u.ConfigurationDescriptor->bConfigurationValue != cfg[5]) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    return;
  }
  // New pipes are gathered here first, so a failure at any interface leaves the port's current
  // pipes and configuration in force.
  std::vector<std::unique_ptr<Pipe>> pipes;
  size_t end = t->urb->UrbHeader.Length;
  size_t pos = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  UCHAR count = u.ConfigurationDescriptor->bNumInterfaces;
  for (UCHAR i = 0; i < count; i++) {
    // The fixed part of the entry must fit before its fields are read. This also keeps end - pos
    // from wrapping below zero when the previous entry's Length reached past the end.
    if (pos + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end) {
      finish(t, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL);
      return;
    }
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(t->urb) + pos);
    USBD_STATUS s = fill_interface(cfg, info, end - pos, &pipes, make_pipe);
    if (!USBD_SUCCESS(s)) {
      finish(t, nt_from_usbd(s), s);
      return;
    }
    // Entries are packed by their own Length: one at offset 100 with Length 56 puts the next at
    // 156. fill_interface has ensured that Length is large enough to move forward.
    pos += info->Length;
  }
  clear_pipes(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  p.pipes = std::move(pipes);
  p.configuration = cfg[5];
  // The handle is the address of the port's configuration field, which select_interface compares
  // against.
  u.ConfigurationHandle = &p.configuration;
  p.fn->set_configuration(p.configuration);
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void HostController::select_interface(Port& p, Transfer* t) {
  auto& u = t->urb->UrbSelectInterface;
  // Rejects an unconfigured port as well as a handle that belongs to another port.
  if (!p.configuration || u.ConfigurationHandle != &p.configuration) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  size_t pos = offsetof(struct _URB_SELECT_INTERFACE, Interface);
  if (pos + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > t->urb->UrbHeader.Length) {
    finish(t, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  std::vector<std::unique_ptr<Pipe>> fresh;
  USBD_STATUS s =
      fill_interface(p.configuration_descriptor, &u.Interface, t->urb->UrbHeader.Length - pos, &fresh, make_pipe);
  if (!USBD_SUCCESS(s)) {
    finish(t, nt_from_usbd(s), s);
    return;
  }
  for (auto it = p.pipes.begin(); it != p.pipes.end();) {
    if ((*it)->interface == u.Interface.InterfaceNumber) {
      // Transfers waiting on a pipe are cancelled before the pipe is destroyed, each leaving the
      // queue before it is finished. Pipes of other interfaces stay as they are.
      while (!(*it)->queue.empty()) {
        Transfer* x = (*it)->queue.front();
        (*it)->queue.pop_front();
        finish(x, STATUS_CANCELLED, USBD_STATUS_CANCELED);
      }
      it = p.pipes.erase(it);
    } else {
      ++it;
    }
  }
  // Added only after the loop, since they carry the same interface number and would otherwise be
  // erased with the old ones.
  for (auto& f : fresh) p.pipes.push_back(std::move(f));
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

}  // namespace sim
