// Entry points of the record and play streams, as the device-control handlers call them. The
// handlers have already refused a box that is gone or a stream that is running; these do the
// rest and return the status the control request completes with.
#pragma once

#include "Private.h"

// START_RECORD: clears record_stop_requested and sets up the isochronous IN transfers.
NTSTATUS ZqUsbStartRecordStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request);

// STOP_RECORD: asks a running record stream to stop; returns at once.
NTSTATUS ZqUsbStopRecordStream(PDEVICE_CONTEXT DeviceContext);

// START_PLAY: clears play_stop_requested, empties both play FIFOs and sets up the isochronous
// OUT transfers.
NTSTATUS ZqUsbStartPlayStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request);

// STOP_PLAY: asks a running play stream to stop; returns at once.
NTSTATUS ZqUsbStopPlayStream(PDEVICE_CONTEXT DeviceContext);

// The play stream's counters, driver-wide over every box and every start: bytes played and
// transfers resent, from the driver's load on and never reset.
extern LONG WriteDataTotal;
extern LONG WriteResendCount;
