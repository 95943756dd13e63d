// Isochronous transfers: a transfer checked and scheduled on its pipe (ASAP after the last one,
// or at the client's start frame), then one packet of it per frame through the function.
#include "hc_internal.h"

namespace sim {

// Books an isochronous URB onto a run of consecutive frames of its pipe, then moves one packet per
// call between the client's buffer and the function. isoch_transfer finds the pipe, and start_iso
// validates, schedules and queues the transfer; iso_packet records each packet's result in the URB
// and finishes the request after the last one. The pipe's next_free_frame ties transfers together:
// an accepted one advances it past its own frames, so the next starts after it.
void HostController::isoch_transfer(Port& p, Transfer* t) {
  PURB urb = t->urb;
  Pipe* pipe = find_pipe(p, urb->UrbIsochronousTransfer.PipeHandle);
  if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    return;
  }
  start_iso(p, pipe, t);
}

void HostController::start_iso(Port& p, Pipe* pipe, Transfer* t) {
  (void)p;
  auto& x = t->urb->UrbIsochronousTransfer;
  ULONG n = x.NumberOfPackets;
  size_t need = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + size_t(n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  PVOID buffer = buffer_of(x.TransferBuffer, x.TransferBufferMDL);
  bool ok = n >= 1 && n <= 1024 && t->urb->UrbHeader.Length >= need && buffer;
  // A packet runs to the next one's offset, the last to TransferBufferLength: offsets 0, 100 and
  // 200 with length 250 give sizes 100, 100 and 50. Only OUT packets are held to max_packet here,
  // as iso_packet caps IN reads itself.
  for (ULONG k = 0; ok && k < n; k++) {
    ULONG end = k + 1 < n ? x.IsoPacket[k + 1].Offset : x.TransferBufferLength;
    if (x.IsoPacket[k].Offset > end || end > x.TransferBufferLength) ok = false;
    if (ok && !USB_ENDPOINT_DIRECTION_IN(pipe->address) && end - x.IsoPacket[k].Offset > pipe->max_packet) ok = false;
  }
  if (!ok) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  uint64_t now = frame();
  uint64_t start;
  if (x.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    start = std::max(pipe->next_free_frame, now + 1);
  } else {
    // StartFrame has 32 bits and the clock 64, so the upper half comes from the current frame.
    uint64_t want = (now & ~uint64_t(0xFFFFFFFF)) | x.StartFrame;
    if (want <= now || want > now + USBD_ISO_START_FRAME_RANGE) {
      finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME);
      return;
    }
    start = std::max(want, pipe->next_free_frame);
  }
  t->kind = Transfer::kIso;
  t->pipe = pipe;
  t->start = start;
  t->next = 0;
  t->buffer = buffer;
  x.StartFrame = ULONG(start);
  x.ErrorCount = 0;
  pipe->next_free_frame = start + n;
  pipe->queue.push_back(t);
  iso_queued_++;
}

void HostController::iso_packet(Port& p, Pipe* pipe, Transfer* t) {
  auto& x = t->urb->UrbIsochronousTransfer;
  ULONG k = t->next;
  ULONG offset = x.IsoPacket[k].Offset;
  ULONG end = k + 1 < x.NumberOfPackets ? x.IsoPacket[k + 1].Offset : x.TransferBufferLength;
  uint8_t* at = static_cast<uint8_t*>(t->buffer) + offset;
  uint32_t room = end - offset;
  PacketAnswer a;
  bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
  if (p.unplug_requested.load()) {
    a.status = USBD_STATUS_DEVICE_GONE;
  } else if (in) {
    a = p.fn->iso_in(pipe->address, frame(), at, std::min<uint32_t>(room, pipe->max_packet));
    if (a.length > std::min<uint32_t>(room, pipe->max_packet)) {
      a.status = USBD_STATUS_BUFFER_OVERRUN;
      a.length = 0;
    }
  } else {
    a = p.fn->iso_out(pipe->address, frame(), at, room);
    if (a.length > room) a.length = room;
  }
  x.IsoPacket[k].Status = USBD_STATUS(a.status);
  if (in) x.IsoPacket[k].Length = USBD_SUCCESS(a.status) ? a.length : 0;
  if (!USBD_SUCCESS(a.status)) x.ErrorCount++;
  t->next++;
  if (t->next < x.NumberOfPackets) return;
  // t must be the head of the queue, since the pop takes whichever transfer is in front.
  pipe->queue.pop_front();
  ULONG moved = 0;
  for (ULONG i = 0; i < x.NumberOfPackets; i++) {
    if (!USBD_SUCCESS(x.IsoPacket[i].Status)) continue;
    if (in) {
      moved += x.IsoPacket[i].Length;
    } else {
      ULONG e = i + 1 < x.NumberOfPackets ? x.IsoPacket[i + 1].Offset : x.TransferBufferLength;
      moved += e - x.IsoPacket[i].Offset;
    }
  }
  // The loop reads the old value as the last packet's end, so the total may replace it only now.
  x.TransferBufferLength = moved;
  // One good packet is enough for overall success; the client finds the failed ones through
  // ErrorCount and the packet statuses.
  if (x.ErrorCount == x.NumberOfPackets)
    finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
  else
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

}  // namespace sim
