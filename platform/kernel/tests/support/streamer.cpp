/*
 * Keeps isochronous transfers running in both directions with a fixed set of slots, each reusing
 * its own IRP, URB and buffer. start submits them all; each completion stores good IN data in a
 * ring and submits the slot again, until a stop or a failed transfer retires it. The last slot to
 * retire sets the event that stop_and_wait waits for. Once started, a streamer must be stopped
 * before it is destroyed, since the destructor frees the IRPs.
 */
#include "streamer.h"

#include <usbdlib.h>

#include <algorithm>

namespace testkit {

namespace {
constexpr ULONG kPackets = 10;
constexpr ULONG kPacketSize = 16;
// Limit in bytes, equal to 400 full IN transfers of 10 * 16 bytes.
constexpr size_t kRing = 64000;
}  // namespace

struct Streamer::Slot {
  Streamer* owner;
  bool in;
  PIRP irp;
  std::vector<uint8_t> urb;
  uint8_t buffer[kPackets * kPacketSize];
};

Streamer::Streamer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out, int depth)
    : pdo_(pdo), in_(in), out_(out) {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&stopped_, NotificationEvent, FALSE);
  // A depth of 2 gives 4 slots: the first 2 for IN, the others for OUT.
  for (int i = 0; i < 2 * depth; i++) {
    auto s = std::make_unique<Slot>();
    s->owner = this;
    s->in = i < depth;
    s->irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
    s->urb.assign(GET_ISO_URB_SIZE(kPackets), 0);
    slots_.push_back(std::move(s));
  }
}

Streamer::~Streamer() {
  for (auto& s : slots_) IoFreeIrp(s->irp);
}

void Streamer::start() {
  for (auto& s : slots_) {
    // Counted before submitting, because the transfer may complete and retire the slot before
    // submit returns.
    InterlockedIncrement(&in_flight_);
    submit(s.get());
  }
}

void Streamer::submit(Slot* s) {
  PURB urb = reinterpret_cast<PURB>(s->urb.data());
  auto& x = urb->UrbIsochronousTransfer;
  // The last transfer left its results in the URB, so it is rebuilt from zero.
  memset(urb, 0, s->urb.size());
  x.Hdr.Length = USHORT(s->urb.size());
  x.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  x.PipeHandle = s->in ? in_ : out_;
  x.TransferFlags = (s->in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_START_ISO_TRANSFER_ASAP;
  x.TransferBufferLength = sizeof s->buffer;
  x.TransferBuffer = s->buffer;
  x.NumberOfPackets = kPackets;
  for (ULONG k = 0; k < kPackets; k++) {
    x.IsoPacket[k].Offset = k * kPacketSize;
    // IN lengths are filled in by the bus; OUT packets are sent full.
    x.IsoPacket[k].Length = s->in ? 0 : kPacketSize;
  }
  if (!s->in) memset(s->buffer, 0xD5, sizeof s->buffer);
  IoReuseIrp(s->irp, STATUS_SUCCESS);
  IoSetNextIrpStackLocation(s->irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(s->irp, Completed, s, TRUE, TRUE, TRUE);
  IoCallDriver(pdo_, s->irp);
}

NTSTATUS Streamer::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<Slot*>(context);
  Streamer* self = s->owner;
  InterlockedIncrement(&self->completions_);
  if (!NT_SUCCESS(irp->IoStatus.Status)) InterlockedIncrement(&self->failures_);
  if (s->in && NT_SUCCESS(irp->IoStatus.Status)) {
    auto& x = reinterpret_cast<PURB>(s->urb.data())->UrbIsochronousTransfer;
    KIRQL old;
    KeAcquireSpinLock(&self->lock_, &old);
    for (ULONG k = 0; k < kPackets; k++) {
      // A failed packet is left out of the ring, with no filler in its place.
      if (!USBD_SUCCESS(x.IsoPacket[k].Status)) continue;
      const uint8_t* p = s->buffer + x.IsoPacket[k].Offset;
      self->ring_.insert(self->ring_.end(), p, p + x.IsoPacket[k].Length);
    }
    // Drops the oldest bytes when the reader falls behind.
    if (self->ring_.size() > kRing) self->ring_.erase(self->ring_.begin(), self->ring_.end() - long(kRing));
    KeReleaseSpinLock(&self->lock_, old);
  }
  // Exchanging 0 for 0 is an atomic read. A resubmitted slot stays counted in in_flight_; only a
  // retired one is taken off.
  if (InterlockedCompareExchange(&self->stop_, 0, 0) || !NT_SUCCESS(irp->IoStatus.Status)) {
    if (InterlockedDecrement(&self->in_flight_) == 0) KeSetEvent(&self->stopped_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  self->submit(s);
  // The slot owns the IRP, so the I/O manager must not go on completing it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void Streamer::stop_and_wait() {
  // Set before the count is read, so that completing slots retire. Nothing is cancelled: running
  // transfers finish normally.
  InterlockedExchange(&stop_, 1);
  if (InterlockedCompareExchange(&in_flight_, 0, 0) != 0)
    KeWaitForSingleObject(&stopped_, Executive, KernelMode, FALSE, nullptr);
}

// Does not wait: asking for 100 bytes when 48 are stored returns 48.
size_t Streamer::read(uint8_t* out, size_t n) {
  KIRQL old;
  KeAcquireSpinLock(&lock_, &old);
  n = std::min(n, ring_.size());
  std::copy(ring_.begin(), ring_.begin() + long(n), out);
  ring_.erase(ring_.begin(), ring_.begin() + long(n));
  KeReleaseSpinLock(&lock_, old);
  return n;
}

uint64_t Streamer::completions() const { return uint64_t(__atomic_load_n(&completions_, __ATOMIC_ACQUIRE)); }
uint64_t Streamer::failures() const { return uint64_t(__atomic_load_n(&failures_, __ATOMIC_ACQUIRE)); }

}  // namespace testkit
