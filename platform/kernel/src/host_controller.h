// The USB host controller and the bus driver's physical device objects: URBs queued to one
// host-controller thread, which owns the frame clock, calls the plugged functions and completes
// transfers at DISPATCH_LEVEL.
//
// One class over several files, one concern each: host_controller.cpp (ports, their logs, how a
// transfer ends), frame_clock.cpp (the thread, the frames, timers and DPCs), bus_pdo.cpp (the
// physical device objects and the bus interface), urb_dispatch.cpp (a request on the thread,
// one handler per URB function), configuration.cpp (configuration and interface selection),
// control_transfer.cpp and isoch_transfer.cpp. Their shared parts are in hc_internal.h.
#pragma once

#include <usbdi.h>
#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/machine.h"

namespace sim {

class HostController {
 public:
  explicit HostController(Machine::Impl* owner);
  ~HostController();

  static void install_pdo_dispatch(PDRIVER_OBJECT bus_driver);

  void start(unsigned ports, ClockMode mode);
  void stop();

  uint64_t frame() const { return frame_.load(std::memory_order_acquire); }
  ClockMode mode() const { return mode_.load(); }
  void set_mode(ClockMode mode);
  void step(uint64_t frames);
  void settle();

  void timed_wait(int delta);
  int timed_waiters() const { return timed_waiters_.load(); }
  void queue_dpc(PKDPC dpc);
  bool remove_dpc(PKDPC dpc);
  void set_timer(PKTIMER timer, int64_t due_100ns, LONG period_ms, PKDPC dpc);
  bool cancel_timer(PKTIMER timer);

  // PnP side (any thread but the host controller's; they wait for it).
  void attach(unsigned port, UsbFunction* function, UsbSpeed speed, PDEVICE_OBJECT pdo);
  void detach(unsigned port);
  void forget_pdo(unsigned port);
  std::wstring instance_path(unsigned port);
  void post_surprise_removal(unsigned port);  // defined by the machine

  std::vector<PdoRequest> pdo_requests(unsigned port);
  void clear_pdo_requests(unsigned port);
  std::vector<ControlRecord> control_log(unsigned port);
  void clear_control_log(unsigned port);
  size_t transfers_in_flight(unsigned port);
  uint32_t port_resets(unsigned port);
  bool high_speed(unsigned port);

  struct Port;
  struct Pipe;
  struct Transfer;

  // Entry points of the physical device objects (any thread).
  NTSTATUS pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp);
  void cancel(uint64_t id);

 private:
  void post(std::function<void()> task);
  void post_locked(std::function<void()> task);
  void run_sync(std::function<void()> task);
  void main();
  bool has_time_work();
  void run_frame();
  void run_timers();
  void check_unplugs();
  void flush_completions();

  void process(unsigned port, PIRP irp, uint64_t id, KIRQL submit_irql);
  void process_urb(Port& p, Transfer* t);

  // One handler per URB function (process_urb's table says which takes which).
  void select_configuration(Port& p, Transfer* t);
  void select_interface(Port& p, Transfer* t);
  void pipe_request(Port& p, Transfer* t);
  void current_frame_number(Port& p, Transfer* t);
  void control_transfer(Port& p, Transfer* t);
  void descriptor_request(Port& p, Transfer* t);
  void get_status_request(Port& p, Transfer* t);
  void feature_request(Port& p, Transfer* t);
  void vendor_or_class_request(Port& p, Transfer* t);
  void isoch_transfer(Port& p, Transfer* t);
  void bulk_or_interrupt_transfer(Port& p, Transfer* t);
  void unknown_urb_function(Port& p, Transfer* t);

  void start_control(Port& p, Transfer* t, const SetupPacket& setup, PVOID buffer, ULONG length);
  bool standard_request(Port& p, const SetupPacket& setup, uint8_t* data, uint32_t* length, uint32_t* usbd);
  void deliver_control(Transfer* t);
  void start_iso(Port& p, Pipe* pipe, Transfer* t);
  void iso_packet(Port& p, Pipe* pipe, Transfer* t);
  Pipe* find_pipe(Port& p, USBD_PIPE_HANDLE handle);
  void clear_pipes(Port& p, NTSTATUS status, USBD_STATUS usbd);
  void reset_pipes(Port& p);
  void fail_port(Port& p, NTSTATUS status, USBD_STATUS usbd);
  void finish(Transfer* t, NTSTATUS status, USBD_STATUS usbd);
  void disconnect(Port& p);

  Machine::Impl* owner_;
  std::vector<std::unique_ptr<Port>> ports_;

  std::mutex mu_;                    // queue_, steps, mode changes
  std::condition_variable cv_;       // wakes the host-controller thread
  std::condition_variable idle_cv_;  // wakes step() and settle()
  std::deque<std::function<void()>> queue_;
  uint64_t steps_wanted_ = 0;
  uint64_t steps_done_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
  // Written by the thread itself as it starts, read by any thread that wants to know whether
  // it is the host controller's.
  std::atomic<std::thread::id> thread_id_{};

  std::atomic<uint64_t> frame_{0};
  std::atomic<ClockMode> mode_{ClockMode::kStepped};
  std::atomic<int> timed_waiters_{0};
  std::atomic<uint64_t> next_id_{0};

  // Host-controller thread only.
  std::map<uint64_t, Transfer*> active_;
  std::vector<Transfer*> delayed_;  // control answers due in a later frame
  size_t iso_queued_ = 0;
  std::vector<std::pair<PIRP, NTSTATUS>> completions_;

  std::mutex timer_mu_;
  struct TimerRec {
    int64_t due;
    LONG period;
    PKDPC dpc;
  };
  std::map<PKTIMER, TimerRec> timers_;
  std::deque<PKDPC> dpcs_;

  std::mutex log_mu_;
};

}  // namespace sim
