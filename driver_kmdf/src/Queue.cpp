// Queue callbacks for the device's power and removal transitions. The driver completes every
// request inside its callback, so these only matter for a request it still holds.
#include "Private.h"

VOID ZqUsb_EvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
  UNREFERENCED_PARAMETER(Queue);
  if (ActionFlags & WdfRequestStopActionSuspend) {
    // Kept, not requeued: it resumes where it was.
    WdfRequestStopAcknowledge(Request, FALSE);
  } else if (ActionFlags & WdfRequestStopActionPurge) {
    // A request sent on comes back through its completion routine once cancelled.
    WdfRequestCancelSentRequest(Request);
  }
}

VOID ZqUsb_EvtIoResume(WDFQUEUE Queue, WDFREQUEST Request) {
  UNREFERENCED_PARAMETER(Queue);
  UNREFERENCED_PARAMETER(Request);
}
