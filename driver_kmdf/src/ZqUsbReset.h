// Port and pipe resets of the box: behind RESET_DEVICE, RESET_PIPE and RESET_USB.
#pragma once

#include "Private.h"

// Stops every configured pipe's I/O target, cancelling what was sent on it.
VOID StopAllPipes(PDEVICE_CONTEXT DeviceContext);

// Starts every configured pipe's I/O target again; a pipe that does not start is traced and the
// others still start.
VOID StartAllPipes(PDEVICE_CONTEXT DeviceContext);

// Resets the box's USB port when the box is still connected. Both streams end first: whatever
// they had in flight is cancelled or finishes and is never sent again, and the application
// starts them anew. Returns the status of the connection check or of the port reset.
NTSTATUS ResetDevice(WDFDEVICE Device);

// Resets one pipe, the configured pipe PipeIndex (its halt is cleared on both sides). The stream
// on that pipe ends first, and the pipe's target is stopped (cancelling what was sent) for the
// reset and started again after it.
NTSTATUS ResetPipe(PDEVICE_CONTEXT DeviceContext, WDFUSBPIPE Pipe, UCHAR PipeIndex);
