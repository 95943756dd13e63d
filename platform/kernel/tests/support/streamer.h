// Keeps isochronous IN and OUT transfers in flight on a bus PDO the way a box driver does:
// each completion routine (host-controller thread, DISPATCH_LEVEL) stores what came in under a
// spin lock and resubmits its IRP until stopped.
#pragma once

#include <usbdi.h>
#include <wdm.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testkit {

class Streamer {
 public:
  Streamer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out, int depth = 4);
  ~Streamer();
  void start();
  // Stops resubmitting and waits until every transfer is back (the clock must be running).
  void stop_and_wait();
  // Takes up to n recorded bytes (PASSIVE_LEVEL, any thread).
  size_t read(uint8_t* out, size_t n);
  uint64_t completions() const;
  uint64_t failures() const;

 private:
  struct Slot;
  static NTSTATUS Completed(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  void submit(Slot* slot);

  PDEVICE_OBJECT pdo_;
  USBD_PIPE_HANDLE in_, out_;
  std::vector<std::unique_ptr<Slot>> slots_;
  KSPIN_LOCK lock_;
  std::vector<uint8_t> ring_;  // recorded bytes, oldest first (under lock_)
  LONG in_flight_ = 0;
  LONG stop_ = 0;
  LONG completions_ = 0;
  LONG failures_ = 0;
  KEVENT stopped_;
};

}  // namespace testkit
