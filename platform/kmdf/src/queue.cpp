// The I/O queue: requests presented to the driver's callbacks under the queue's synchronization
// scope (one callback at a time with scope queue or device), held while the queue is stopped,
// and refused once it has been purged. EvtIoStop runs for every request the driver owns when the
// device stops (suspend) or goes away (purge).
#include <chrono>

#include "fx.h"

namespace fx {
namespace {

thread_local Queue* t_presenting = nullptr;

// How long a stop or purge waits for the driver to give up its requests before it is reported:
// real time, since a driver that keeps a request forever would hang the machine.
constexpr auto kStopWait = std::chrono::seconds(5);

bool zero_length_io(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_READ) return s->Parameters.Read.Length == 0;
  if (s->MajorFunction == IRP_MJ_WRITE) return s->Parameters.Write.Length == 0;
  return false;
}

}  // namespace

void Queue::dispatch(Request* r) {
  if (!config.AllowZeroLengthRequests && zero_length_io(r->irp)) {
    complete_delivered(r, STATUS_SUCCESS, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    if (state != State::kPurged) {
      r->queue = this;
      waiting.push_back(r);
      r = nullptr;
    }
  }
  if (r != nullptr) {
    complete_delivered(r, STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  pump();
}

void Queue::pump() {
  for (;;) {
    Request* next = nullptr;
    {
      std::lock_guard<std::mutex> l(mu);
      if (state != State::kAccepting || waiting.empty()) return;
      if (config.DispatchType == WdfIoQueueDispatchSequential && (!owned.empty() || !finishing.empty())) return;
      if (config.DispatchType == WdfIoQueueDispatchManual) return;
      next = waiting.front();
      waiting.pop_front();
      owned.insert(next);
    }
    present(next);
  }
}

void Queue::present(Request* r) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(r->irp);
  WDFQUEUE q = handle<WDFQUEUE>(this);
  WDFREQUEST h = handle<WDFREQUEST>(r);
  std::unique_lock<std::mutex> guard;
  if (sync != nullptr) guard = std::unique_lock<std::mutex>(*sync);
  // The queue may have stopped or been purged while this waited for the presentation lock: the
  // request has not been presented, so it goes back to wait for the restart (or is refused)
  // rather than reach the driver while the device is stopping.
  bool refuse = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (state != State::kAccepting) {
      owned.erase(r);
      if (state == State::kStopped) {
        waiting.push_front(r);
      } else {
        refuse = true;
      }
      cv.notify_all();
      if (!refuse) return;
    } else {
      r->presented = true;
    }
  }
  if (refuse) {
    if (guard.owns_lock()) guard.unlock();
    complete_delivered(r, STATUS_CANCELLED, 0);
    return;
  }
  Queue* outer = t_presenting;
  t_presenting = this;
  bool presented = true;
  switch (s->MajorFunction) {
  case IRP_MJ_READ:
    if (config.EvtIoRead != nullptr) {
      config.EvtIoRead(q, h, s->Parameters.Read.Length);
    } else {
      presented = false;
    }
    break;
  case IRP_MJ_WRITE:
    if (config.EvtIoWrite != nullptr) {
      config.EvtIoWrite(q, h, s->Parameters.Write.Length);
    } else {
      presented = false;
    }
    break;
  case IRP_MJ_DEVICE_CONTROL:
    if (config.EvtIoDeviceControl != nullptr) {
      config.EvtIoDeviceControl(q, h, s->Parameters.DeviceIoControl.OutputBufferLength,
                                s->Parameters.DeviceIoControl.InputBufferLength,
                                s->Parameters.DeviceIoControl.IoControlCode);
    } else {
      presented = false;
    }
    break;
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    if (config.EvtIoInternalDeviceControl != nullptr) {
      config.EvtIoInternalDeviceControl(q, h, s->Parameters.DeviceIoControl.OutputBufferLength,
                                        s->Parameters.DeviceIoControl.InputBufferLength,
                                        s->Parameters.DeviceIoControl.IoControlCode);
    } else {
      presented = false;
    }
    break;
  default:
    presented = false;
    break;
  }
  if (!presented && config.EvtIoDefault != nullptr) {
    config.EvtIoDefault(q, h);
    presented = true;
  }
  t_presenting = outer;
  if (guard.owns_lock()) guard.unlock();
  // A request type without a callback is the framework's to refuse.
  if (!presented) complete_delivered(r, STATUS_INVALID_DEVICE_REQUEST, 0);
}

void Queue::completed(Request* r) {
  {
    std::lock_guard<std::mutex> l(mu);
    finishing.erase(r);
    cv.notify_all();
  }
  // A sequential queue presents the next request once this one is done; inside a callback of
  // this queue the presenting loop does it when the callback returns. A parallel queue has
  // presented everything already, and must not present from here: this may be a completion
  // routine's thread, which a callback holding the presentation lock may be waiting for.
  if (config.DispatchType == WdfIoQueueDispatchSequential && t_presenting != this) pump();
}

bool Queue::completing(Request* r) {
  std::lock_guard<std::mutex> l(mu);
  // Out of the owned set in the same step that decides its deletion: a stop or purge that
  // finds it there may take a reference on it, and must never find it freed.
  if (owned.erase(r) != 0) finishing.insert(r);
  if (r->queue_callbacks == 0) return false;
  r->delete_after_callbacks = true;
  return true;
}

template <class F>
void Queue::call_if_owned(Request* r, bool unless_acknowledged, F callback) {
  // The presentation lock first: a callback that completes the request holds it, so once it is
  // ours the request's fate inside its callbacks is settled, and the queue's lock makes the
  // decision one with a completion from anywhere else.
  std::unique_lock<std::mutex> guard;
  if (sync != nullptr) guard = std::unique_lock<std::mutex>(*sync);
  {
    std::lock_guard<std::mutex> l(mu);
    if (owned.count(r) == 0 || !r->presented || (unless_acknowledged && r->acknowledged)) return;
    r->queue_callbacks++;
  }
  callback();
  bool remove;
  {
    std::lock_guard<std::mutex> l(mu);
    remove = --r->queue_callbacks == 0 && r->delete_after_callbacks;
  }
  if (remove) delete_object(r);
}

void Queue::stop_and_suspend() {
  std::vector<Request*> to_stop;
  {
    std::lock_guard<std::mutex> l(mu);
    state = State::kStopped;
    for (Request* r : owned) {
      if (r->presented && !r->acknowledged) {
        reference(r);
        to_stop.push_back(r);
      }
    }
  }
  for (Request* r : to_stop) {
    if (config.EvtIoStop != nullptr) {
      call_if_owned(r, true, [&] {
        config.EvtIoStop(handle<WDFQUEUE>(this), handle<WDFREQUEST>(r), WdfRequestStopActionSuspend);
      });
    }
    release(r);
  }
  std::unique_lock<std::mutex> l(mu);
  bool done = cv.wait_for(l, kStopWait, [this] {
    if (!finishing.empty()) return false;
    for (Request* r : owned) {
      if (!r->presented || !r->acknowledged) return false;
    }
    return true;
  });
  if (!done) fault("queue stop: %zu requests neither completed nor acknowledged", owned.size());
}

void Queue::resume() {
  std::vector<Request*> to_resume;
  {
    std::lock_guard<std::mutex> l(mu);
    if (state == State::kPurged) return;
    state = State::kAccepting;
    for (Request* r : owned) {
      if (r->acknowledged) {
        r->acknowledged = false;
        reference(r);
        to_resume.push_back(r);
      }
    }
  }
  for (Request* r : to_resume) {
    if (config.EvtIoResume != nullptr) {
      call_if_owned(r, false, [&] { config.EvtIoResume(handle<WDFQUEUE>(this), handle<WDFREQUEST>(r)); });
    }
    release(r);
  }
  pump();
}

void Queue::purge() {
  std::deque<Request*> refused;
  std::vector<Request*> to_stop;
  {
    std::lock_guard<std::mutex> l(mu);
    state = State::kPurged;
    refused.swap(waiting);
    for (Request* r : owned) {
      if (!r->presented) continue;  // its presentation finds the queue purged and refuses it
      reference(r);
      to_stop.push_back(r);
    }
  }
  for (Request* r : refused) complete_delivered(r, STATUS_CANCELLED, 0);
  for (Request* r : to_stop) {
    if (config.EvtIoStop != nullptr) {
      call_if_owned(r, false, [&] {
        config.EvtIoStop(handle<WDFQUEUE>(this), handle<WDFREQUEST>(r), WdfRequestStopActionPurge);
      });
    }
    release(r);
  }
  std::unique_lock<std::mutex> l(mu);
  if (!cv.wait_for(l, kStopWait, [this] { return owned.empty() && finishing.empty(); })) {
    fault("queue purge: %zu requests still not completed", owned.size() + finishing.size());
  }
}

}  // namespace fx

extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                     PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
  if (Queue != nullptr) *Queue = nullptr;
  fx::Device* d = fx::get<fx::Device>(Device, "WdfIoQueueCreate", fx::Kind::kDevice);
  if (d == nullptr || Config == nullptr) return STATUS_INVALID_PARAMETER;
  if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) return STATUS_INFO_LENGTH_MISMATCH;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kIoQueueCreate);
  if (!NT_SUCCESS(status)) return status;
  if (Config->DefaultQueue && d->default_queue != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax) {
    return STATUS_INVALID_PARAMETER;
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  if (QueueAttributes != nullptr) {
    attributes = *QueueAttributes;
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  }
  attributes.ParentObject = Device;  // a queue always belongs to its device
  fx::Queue* q = nullptr;
  status = fx::create(&attributes, d, &q);
  if (!NT_SUCCESS(status)) return status;
  q->device = d;
  q->config = *Config;
  WDF_SYNCHRONIZATION_SCOPE scope = attributes.SynchronizationScope;
  if (scope == WdfSynchronizationScopeInheritFromParent) scope = d->scope;
  if (scope == WdfSynchronizationScopeQueue) q->sync = &q->own_sync;
  if (scope == WdfSynchronizationScopeDevice) q->sync = &d->device_sync;
  if (Config->DefaultQueue) d->default_queue = q;
  if (Queue != nullptr) *Queue = fx::handle<WDFQUEUE>(q);
  return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
  fx::Queue* q = fx::get<fx::Queue>(Queue, "WdfIoQueueGetDevice", fx::Kind::kQueue);
  return q != nullptr ? fx::handle<WDFDEVICE>(q->device) : nullptr;
}

extern "C" VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestStopAcknowledge", fx::Kind::kRequest);
  if (r == nullptr) return;
  fx::Queue* q = r->queue;
  if (r->origin != fx::RequestOrigin::kDelivered || q == nullptr) {
    fx::fault("WdfRequestStopAcknowledge: not a request the queue presented");
    return;
  }
  std::lock_guard<std::mutex> l(q->mu);
  // Completed meanwhile by another thread while EvtIoStop ran: nothing is left to acknowledge.
  if (r->completed.load()) return;
  if (q->owned.count(r) == 0) {
    fx::fault("WdfRequestStopAcknowledge: the driver does not own this request");
    return;
  }
  if (Requeue) {
    q->owned.erase(r);
    r->presented = false;  // it will be presented again
    q->waiting.push_front(r);
  } else {
    r->acknowledged = true;
  }
  q->cv.notify_all();
}
