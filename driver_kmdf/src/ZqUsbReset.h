// Port and pipe resets of the box: behind RESET_DEVICE, RESET_PIPE and RESET_USB.
#pragma once

#include "Private.h"

// Stops every configured pipe's I/O target, cancelling what was sent on it.
VOID StopAllPipes(PDEVICE_CONTEXT DeviceContext);

// Starts every configured pipe's I/O target again; a pipe that does not start is traced and the
// others still start.
VOID StartAllPipes(PDEVICE_CONTEXT DeviceContext);

// Resets the box's USB port when the box is still connected. Returns the status of the
// connection check or of the port reset.
NTSTATUS ResetDevice(WDFDEVICE Device);

// Resets one pipe (its halt is cleared on both sides).
NTSTATUS ResetPipe(WDFUSBPIPE Pipe);
