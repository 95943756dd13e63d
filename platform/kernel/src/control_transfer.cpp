// Control transfers: the control URBs turned into setup packets, standard requests answered
// from the function's descriptors, the others handed to the function and logged, and the answer
// delivered in its frame (at once, later, or never until cancelled).
#include "hc_internal.h"

namespace sim {

// Rebuilds the setup packet from the eight raw bytes in the URB. Direction and request type are
// taken from its bmRequestType from here on, so the URB's TransferFlags play no part in this path.
void HostController::control_transfer(Port& p, Transfer* t) {
  PURB urb = t->urb;
  auto& c = urb->UrbControlTransfer;
  SetupPacket s;
  s.bmRequestType = c.SetupPacket[0];
  s.bRequest = c.SetupPacket[1];
  // The 16-bit fields arrive low byte first: wValue bytes 00 01 give 0x0100, which
  // standard_request reads as descriptor type 1, index 0.
  s.wValue = uint16_t(c.SetupPacket[2] | c.SetupPacket[3] << 8);
  s.wIndex = uint16_t(c.SetupPacket[4] | c.SetupPacket[5] << 8);
  s.wLength = uint16_t(c.SetupPacket[6] | c.SetupPacket[7] << 8);
  // Must be set before start_control, which writes through it and may finish the transfer before
  // it returns.
  t->length_field = &c.TransferBufferLength;
  start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
}

void HostController::descriptor_request(Port& p, Transfer* t) {
  PURB urb = t->urb;
  auto& c = urb->UrbControlDescriptorRequest;
  // The descriptor type goes in the high byte of wValue and the index in the low one. wLength has
  // only 16 bits, so a larger client buffer is capped at 0xFFFF; a plain cast would turn 0x10000
  // into 0.
  SetupPacket s{0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(c.DescriptorType << 8 | c.Index), c.LanguageId,
                uint16_t(std::min<ULONG>(c.TransferBufferLength, 0xFFFF))};
  t->length_field = &c.TransferBufferLength;
  start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
}

void HostController::get_status_request(Port& p, Transfer* t) {
  PURB urb = t->urb;
  auto& c = urb->UrbControlGetStatusRequest;
  // The device, interface and endpoint function codes are consecutive, so the distance from the
  // device code is the recipient number 0, 1 or 2. An endpoint request thus gets bmRequestType
  // 0x82.
  uint8_t recipient = uint8_t(urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
  SetupPacket s{uint8_t(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, c.Index, 2};
  t->length_field = &c.TransferBufferLength;
  start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
}

// A feature request has no data stage, and its URB no length field: the length start_control
// writes goes to a scratch word.
void HostController::feature_request(Port& p, Transfer* t) {
  PURB urb = t->urb;
  auto& c = urb->UrbControlFeatureRequest;
  SetupPacket s{0x00,
                uint8_t(urb->UrbHeader.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ? USB_REQUEST_SET_FEATURE
                                                                                      : USB_REQUEST_CLEAR_FEATURE),
                c.FeatureSelector, c.Index, 0};
  static ULONG no_length;
  no_length = 0;
  t->length_field = &no_length;
  start_control(p, t, s, nullptr, 0);
}

void HostController::vendor_or_class_request(Port& p, Transfer* t) {
  PURB urb = t->urb;
  auto& c = urb->UrbControlVendorClassRequest;
  t->length_field = &c.TransferBufferLength;
  USHORT f = urb->UrbHeader.Function;
  uint8_t type, recipient;
  // This code is numerically above URB_FUNCTION_CLASS_DEVICE, so it has to be picked out first, or
  // the range test below would take it for a class request.
  if (f == URB_FUNCTION_VENDOR_OTHER) {
    type = BMREQUEST_VENDOR;
    recipient = BMREQUEST_TO_OTHER;
  } else if (f >= URB_FUNCTION_CLASS_DEVICE) {
    type = BMREQUEST_CLASS;
    recipient = uint8_t(f - URB_FUNCTION_CLASS_DEVICE);
  } else {
    type = BMREQUEST_VENDOR;
    recipient = uint8_t(f - URB_FUNCTION_VENDOR_DEVICE);
  }
  // The length must fit the 16-bit wLength. Without this check the cast below would drop the high
  // bits and ask for a different length.
  if (c.TransferBufferLength > 0xFFFF) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  bool in = USBD_TRANSFER_DIRECTION(c.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
  // A vendor IN request to the device gives 0x80 | 2 << 5 | 0 = 0xC0, and a class OUT request to
  // an interface gives 1 << 5 | 1 = 0x21.
  SetupPacket s{uint8_t((in ? 0x80 : 0) | type << 5 | recipient | c.RequestTypeReservedBits), c.Request, c.Value,
                c.Index, uint16_t(c.TransferBufferLength)};
  start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
}

// Reports a refusal through *usbd, not through the return value. The caller must provide at least
// wLength bytes at data.
bool HostController::standard_request(Port& p, const SetupPacket& s, uint8_t* data, uint32_t* length, uint32_t* usbd) {
  *length = 0;
  *usbd = USBD_STATUS_SUCCESS;
  uint8_t recipient = s.bmRequestType & 0x1F;
  auto give = [&](const uint8_t* src, size_t n) {
    // A short wLength is not an error: asking for 8 bytes of an 18-byte descriptor returns the
    // first 8 with success.
    n = std::min<size_t>(n, s.wLength);
    if (n) memcpy(data, src, n);
    *length = uint32_t(n);
  };
  switch (s.bRequest) {
  case USB_REQUEST_GET_DESCRIPTOR: {
    uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
      give(p.device_descriptor.data(), p.device_descriptor.size());
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
      const auto& c = p.configuration_descriptor;
      // Bytes 2 and 3 hold wTotalLength. The smaller of it and the stored size is used, so a
      // descriptor that claims more than is stored is not read past its end.
      size_t total = c.size() >= 4 ? std::min<size_t>(c.size(), size_t(c[2] | c[3] << 8)) : c.size();
      give(c.data(), total);
    } else {
      *usbd = USBD_STATUS_STALL_PID;
    }
    return true;
  }
  case USB_REQUEST_GET_STATUS: {
    uint8_t st[2] = {0, 0};
    if (recipient == BMREQUEST_TO_DEVICE && p.configuration_descriptor.size() > 7)
      st[0] = (p.configuration_descriptor[7] & USB_CONFIG_SELF_POWERED) ? USB_GETSTATUS_SELF_POWERED : 0;
    if (recipient == BMREQUEST_TO_ENDPOINT) {
      for (auto& pipe : p.pipes)
        if (pipe->address == uint8_t(s.wIndex) && pipe->halted) st[0] = 1;
    }
    give(st, 2);
    return true;
  }
  case USB_REQUEST_GET_CONFIGURATION:
    give(&p.configuration, 1);
    return true;
  case USB_REQUEST_GET_INTERFACE: {
    uint8_t zero = 0;
    give(&zero, 1);
    return true;
  }
  case USB_REQUEST_CLEAR_FEATURE:
    // Clears the halt on the host's pipe state first, then tells the function, so that both sides
    // agree that the endpoint runs again.
    if (recipient == BMREQUEST_TO_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
      for (auto& pipe : p.pipes)
        if (pipe->address == uint8_t(s.wIndex)) pipe->halted = false;
      p.fn->pipe_reset(uint8_t(s.wIndex));
    }
    return true;
  case USB_REQUEST_SET_FEATURE:
    return true;
  default:
    // SET_ADDRESS, SET_CONFIGURATION and SET_INTERFACE belong to the stack (URBs), not to clients.
    *usbd = USBD_STATUS_INVALID_PARAMETER;
    return true;
  }
}

// Common path of the control requests above: checks the buffer, stages the data in t->data, gets
// the answer and delivers or queues it. The transfer may already be finished on return, so callers
// must not touch it afterwards.
void HostController::start_control(Port& p, Transfer* t, const SetupPacket& setup, PVOID buffer, ULONG length) {
  t->kind = Transfer::kControl;
  t->in = (setup.bmRequestType & 0x80) != 0;
  t->buffer = buffer;
  t->buffer_length = length;
  if (setup.wLength && !buffer) {
    *t->length_field = 0;
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  // The stage is sized by wLength, not by the client's buffer, and zeroed, so IN bytes that the
  // function leaves unwritten reach the client as zeros.
  t->data.assign(setup.wLength, 0);
  if (!t->in) {
    // Only OUT data is checked against the client's buffer here, because it is read at once. For
    // IN the real length is known only after the answer, so deliver_control checks it.
    if (setup.wLength > length) {
      *t->length_field = 0;
      finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return;
    }
    if (setup.wLength) memcpy(t->data.data(), buffer, setup.wLength);
  }
  uint8_t type = (setup.bmRequestType >> 5) & 3;
  if (type == BMREQUEST_STANDARD) {
    uint32_t n, usbd;
    standard_request(p, setup, t->data.data(), &n, &usbd);
    t->answer.status = usbd;
    t->answer.length = n;
  } else {
    t->answer = p.fn->control(setup, t->data.data());
    ControlRecord rec;
    rec.frame = frame();
    rec.setup = setup;
    // For IN, log what was answered, clipped to the stage; for OUT, log everything the client
    // sent.
    size_t shown = t->in ? std::min<size_t>(t->answer.length, t->data.size()) : t->data.size();
    rec.data.assign(t->data.begin(), t->data.begin() + long(shown));
    rec.usbd_status = t->answer.status;
    std::lock_guard<std::mutex> l(log_mu_);
    p.control_log.push_back(std::move(rec));
  }
  if (t->answer.never) return;  // pending until cancelled or the device goes
  // A delay of 3 in frame 100 makes the answer due in frame 103.
  t->due = frame() + t->answer.delay_frames;
  delayed_.push_back(t);
  if (t->answer.delay_frames == 0) {
    // Answered in the current frame: deliver now rather than at the next frame boundary.
    delayed_.pop_back();
    deliver_control(t);
  }
}

// The function's answer reaches the host: an IN data stage is copied to the client's buffer
// (an answer longer than that buffer is an overrun), and the transfer ends with its status.
void HostController::deliver_control(Transfer* t) {
  const ControlAnswer& a = t->answer;
  if (t->in && USBD_SUCCESS(a.status)) {
    // The function may claim more than wLength; only the staged bytes exist, so the length is
    // clipped before it is compared with the client's buffer.
    uint32_t n = std::min<uint32_t>(a.length, uint32_t(t->data.size()));
    if (n > t->buffer_length) {
      finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BUFFER_OVERRUN);
      return;
    }
    if (n) memcpy(t->buffer, t->data.data(), n);
    *t->length_field = n;
  } else {
    *t->length_field = USBD_SUCCESS(a.status) ? std::min<uint32_t>(a.length, uint32_t(t->data.size())) : 0;
  }
  // The length field is written before this call, since finishing hands the URB back to its
  // client.
  finish(t, nt_from_usbd(USBD_STATUS(a.status)), USBD_STATUS(a.status));
}

}  // namespace sim
