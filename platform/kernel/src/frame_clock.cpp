// The host controller's thread and its frame clock: tasks posted to the thread, the frame loop
// in real-time, fast and stepped mode, the DPCs and timers that run on the clock, and the
// completion routines, which run here at DISPATCH_LEVEL.
#include <chrono>

#include "hc_internal.h"

namespace sim {

using core::fault;

void HostController::start(unsigned ports, ClockMode mode) {
  // The ports, the mode and the registration are all in place before the thread starts, because
  // main() uses them from its first pass.
  for (unsigned i = 0; i < ports; i++) ports_.push_back(std::make_unique<Port>(this));
  mode_ = mode;
  register_host_controller(this);
  thread_ = std::thread([this] { main(); });
}

void HostController::stop() {
  // A second call, such as the destructor's after an explicit stop(), finds nothing to join and
  // returns. It must not come from the host-controller thread, which cannot join itself.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
  unregister_host_controller(this);
}

void HostController::set_mode(ClockMode mode) {
  std::lock_guard<std::mutex> l(mu_);
  mode_ = mode;
  // The thread may be sleeping by the rules of the old mode, so it is woken to choose its wait
  // again.
  cv_.notify_all();
}

void HostController::post(std::function<void()> task) {
  std::lock_guard<std::mutex> l(mu_);
  post_locked(std::move(task));
}

// The caller holds mu_, so main() cannot miss the task between testing the queue and going to
// sleep.
void HostController::post_locked(std::function<void()> task) {
  queue_.push_back(std::move(task));
  cv_.notify_all();
}

void HostController::run_sync(std::function<void()> task) {
  // On the host-controller thread, waiting for the queue would wait for itself, so the task runs
  // in place, and its completions are flushed here as main() does after each task.
  if (std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire)) {
    task();
    flush_completions();
    return;
  }
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  post([&] {
    task();
    // The notification is sent with m held because m, c and done live on the waiter's stack, and
    // the waiter cannot return before m is released. It may, however, return before main() has
    // flushed the completions the task left behind; settle() waits for those too.
    std::lock_guard<std::mutex> l(m);
    done = true;
    c.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  c.wait(l, [&] { return done; });
}

void HostController::step(uint64_t frames) {
  std::unique_lock<std::mutex> l(mu_);
  if (mode_.load() != ClockMode::kStepped) {
    fault("Machine::step() while the clock is not in stepped mode");
    return;
  }
  steps_wanted_ += frames;
  // Steps are counted in running totals, so each caller waits for its own target: with 5 wanted
  // and done, step(3) waits for 8. It also waits for the queue to empty and busy_ to clear, so the
  // last frame's completions have run. Calling it on the host-controller thread would never
  // return, as busy_ is set there.
  uint64_t target = steps_wanted_;
  cv_.notify_all();
  idle_cv_.wait(l, [&] { return (steps_done_ >= target && queue_.empty() && !busy_) || stopping_; });
}

// Waits for posted work only and asks for no frames, so in stepped mode answers due in a later
// frame stay pending.
void HostController::settle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void HostController::timed_wait(int delta) {
  // Callers pass a positive delta as they begin to wait and a negative one as they end. While the
  // count is above zero the fast clock keeps running and run_frame() wakes the waiters; only an
  // increase can give a sleeping thread new work.
  timed_waiters_ += delta;
  if (delta > 0) {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
}

bool HostController::has_time_work() {
  // iso_queued_ and delayed_ have no lock, so this may run only on the host-controller thread.
  if (iso_queued_ || !delayed_.empty() || timed_waiters_.load() > 0) return true;
  std::lock_guard<std::mutex> l(timer_mu_);
  return !timers_.empty();
}

void HostController::main() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  auto epoch = std::chrono::steady_clock::now();
  uint64_t epoch_frame = 0;
  ClockMode last_mode = mode_.load();
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    bool run = false;
    for (;;) {
      // The queue is drained before the thread ends, so a run_sync() caller whose task was already
      // posted is still released.
      if (stopping_ && queue_.empty()) return;
      if (!queue_.empty()) break;
      ClockMode m = mode_.load();
      // The time base is restarted on a mode change; otherwise real-time mode would measure its
      // frames from an old epoch and rush or stall to match it.
      if (m != last_mode) {
        last_mode = m;
        epoch = std::chrono::steady_clock::now();
        epoch_frame = frame();
      }
      if (m == ClockMode::kStepped && steps_done_ < steps_wanted_) {
        run = true;
        break;
      }
      if (m == ClockMode::kFast) {
        // has_time_work() takes timer_mu_, and mu_ is released first so that the two are not held
        // together. A wake-up sent in that gap can be missed, which is why the wait below is
        // limited to 20 ms.
        l.unlock();
        bool work = has_time_work();
        l.lock();
        if (work) {
          run = true;
          break;
        }
        cv_.wait_for(l, std::chrono::milliseconds(20));
        continue;
      }
      if (m == ClockMode::kRealTime) {
        // Frames are due 1 ms apart, counted from the epoch and not from the last frame, so delays
        // do not add up. With epoch_frame 10, frame 11 is due at epoch + 1 ms and frame 12 at
        // epoch + 2 ms.
        auto due = epoch + std::chrono::milliseconds(frame() - epoch_frame + 1);
        if (std::chrono::steady_clock::now() >= due) {
          run = true;
          break;
        }
        cv_.wait_until(l, due);
        continue;
      }
      idle_cv_.notify_all();
      cv_.wait(l);
    }
    std::deque<std::function<void()>> tasks;
    // The queue is emptied and busy_ set under one hold of mu_, so settle() cannot see an empty
    // queue while its tasks are still to run. The tasks then run unlocked and may post more.
    tasks.swap(queue_);
    busy_ = true;
    l.unlock();
    for (auto& t : tasks) {
      t();
      flush_completions();
    }
    // DPCs queued by drivers run before the next frame.
    for (;;) {
      PKDPC dpc;
      {
        std::lock_guard<std::mutex> tl(timer_mu_);
        if (dpcs_.empty()) break;
        dpc = dpcs_.front();
        dpcs_.pop_front();
      }
      // Cleared before the call, so the DPC no longer counts as queued while its routine runs, and
      // not touched afterwards, as the routine may queue it again or free it.
      __atomic_store_n(&dpc->DpcData, nullptr, __ATOMIC_RELEASE);
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
      KeLowerIrql(old);
      flush_completions();
    }
    if (run) {
      run_frame();
      flush_completions();
    }
    check_unplugs();
    flush_completions();
    l.lock();
    busy_ = false;
    // Only frames in stepped mode count; free-running ones would push steps_done_ past the target
    // of a later step().
    if (run && mode_.load() == ClockMode::kStepped) steps_done_++;
    idle_cv_.notify_all();
  }
}

void HostController::queue_dpc(PKDPC dpc) {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    dpcs_.push_back(dpc);
  }
  // The sleeping loop in main() looks at the queue and not at dpcs_, so an empty task is posted to
  // wake it. It also makes step() and settle() wait until the DPC has run.
  post([] {});
}

bool HostController::remove_dpc(PKDPC dpc) {
  std::lock_guard<std::mutex> l(timer_mu_);
  auto it = std::find(dpcs_.begin(), dpcs_.end(), dpc);
  // False means the DPC was not queued; its routine may have finished or may still be running, and
  // this does not wait for it.
  if (it == dpcs_.end()) return false;
  dpcs_.erase(it);
  __atomic_store_n(&dpc->DpcData, nullptr, __ATOMIC_RELEASE);
  return true;
}

void HostController::set_timer(PKTIMER timer, int64_t due, LONG period, PKDPC dpc) {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    // Setting a timer that is already armed replaces its due time, period and DPC.
    timers_[timer] = TimerRec{due, period, dpc};
  }
  std::lock_guard<std::mutex> l(mu_);
  cv_.notify_all();
}

bool HostController::cancel_timer(PKTIMER timer) {
  std::lock_guard<std::mutex> l(timer_mu_);
  // True only if the timer was still armed: a one-shot timer that has fired is already gone, while
  // a periodic one stays until it is cancelled.
  return timers_.erase(timer) != 0;
}

void HostController::run_timers() {
  // Due times are in 100 ns units and a frame is 1 ms, so frame 25 is time 250000. A periodic
  // timer moves on from its due time, not from now, and so does not drift: due 50000 with period 5
  // is next due at 100000, frame 10.
  int64_t now = int64_t(frame()) * 10000;
  std::vector<std::pair<PKTIMER, PKDPC>> fired;
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.due <= now) {
        fired.push_back({it->first, it->second.dpc});
        if (it->second.period > 0) {
          it->second.due += int64_t(it->second.period) * 10000;
          ++it;
        } else {
          it = timers_.erase(it);
        }
      } else {
        ++it;
      }
    }
  }
  if (fired.empty()) return;
  {
    // timer_mu_ is already released, so the DPC routines below may set or cancel timers. All fired
    // timers are signalled before the first routine runs.
    std::lock_guard<std::mutex> l(core::dispatcher_lock());
    for (auto& f : fired) f.first->Header.SignalState = 1;
    core::dispatcher_cv().notify_all();
  }
  for (auto& f : fired) {
    if (!f.second) continue;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    f.second->DeferredRoutine(f.second, f.second->DeferredContext, nullptr, nullptr);
    KeLowerIrql(old);
    flush_completions();
  }
}

void HostController::run_frame() {
  // The counter is advanced first, so frame() already returns f to whatever is called during this
  // frame.
  uint64_t f = frame_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (unsigned i = 0; i < ports_.size(); i++) {
    Port& p = *ports_[i];
    if (!p.connected) continue;
    for (auto& pipe : p.pipes) {
      if (pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS || pipe->queue.empty()) continue;
      Transfer* t = pipe->queue.front();
      // Only the transfer at the head of a pipe moves, one packet a frame: with start 100 and next
      // 3, its packet goes out in frame 103.
      if (t->start + t->next > f) continue;
      iso_packet(p, pipe.get(), t);
      // If the port was disconnected during the packet, disconnect() has emptied p.pipes and the
      // loop must not go on over it.
      if (!p.connected) break;
    }
  }
  for (size_t i = 0; i < delayed_.size();) {
    Transfer* t = delayed_[i];
    if (t->due <= f) {
      // Taken out before delivery, because a transfer is deleted when it finishes. The index stays
      // put, as the next entry has moved into this place.
      delayed_.erase(delayed_.begin() + long(i));
      deliver_control(t);
    } else {
      i++;
    }
  }
  run_timers();
  if (timed_waiters_.load() > 0) core::notify_waiters();
}

void HostController::check_unplugs() {
  for (unsigned i = 0; i < ports_.size(); i++) {
    Port& p = *ports_[i];
    // request_unplug() only sets this flag, so a function may call it in the middle of a transfer
    // without its pipes vanishing under the caller; the disconnect happens here, after the frame.
    // The exchange uses up the request, even on an unconnected port.
    if (p.unplug_requested.exchange(false) && p.connected) {
      disconnect(p);
      post_surprise_removal(i);
    }
  }
}

// Completion routines run here, on this thread at DISPATCH_LEVEL, with no lock of ours held.
void HostController::flush_completions() {
  while (!completions_.empty()) {
    std::vector<std::pair<PIRP, NTSTATUS>> batch;
    // A completion routine may cause further completions, so the batch is swapped out first and
    // the outer loop runs until none are left.
    batch.swap(completions_);
    for (auto& [irp, status] : batch) {
      irp->IoStatus.Status = status;
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      IoCompleteRequest(irp, IO_USB_INCREMENT);
      KeLowerIrql(old);
    }
  }
}

}  // namespace sim
