// The system worker thread: work items (IoQueueWorkItem) and the PnP work the host controller
// defers (a surprise removal it has seen), run one at a time at PASSIVE_LEVEL.
#include "machine_impl.h"

namespace sim {

using namespace io_internal;

void Machine::Impl::queue_work_item(PIO_WORKITEM item) {
  post_worker([item] { run_work_item(item); });
}

void Machine::Impl::start_worker() {
  worker = std::thread([this] { worker_main(); });
}

void Machine::Impl::post_worker(std::function<void()> task) {
  std::lock_guard<std::mutex> l(worker_mu);
  worker_tasks.push_back(std::move(task));
  worker_cv.notify_all();
}

void Machine::Impl::worker_main() {
  std::unique_lock<std::mutex> l(worker_mu);
  for (;;) {
    worker_cv.wait(l, [&] { return worker_stop || !worker_tasks.empty(); });
    if (worker_tasks.empty()) return;
    auto task = std::move(worker_tasks.front());
    worker_tasks.pop_front();
    worker_busy = true;
    l.unlock();
    task();
    l.lock();
    worker_busy = false;
    worker_cv.notify_all();
  }
}

void Machine::Impl::worker_settle() {
  std::unique_lock<std::mutex> l(worker_mu);
  worker_cv.wait(l, [&] { return worker_tasks.empty() && !worker_busy; });
}

void Machine::Impl::stop_worker() {
  {
    std::lock_guard<std::mutex> l(worker_mu);
    worker_stop = true;
    worker_cv.notify_all();
  }
  worker.join();
}

}  // namespace sim
