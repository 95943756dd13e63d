// The isochronous streams of ZqUsb: what the record path (ZqUsbRead.cpp) and the play path
// (ZqUsbWrite.cpp) share. Each stream keeps four transfer requests ("sub-requests") in flight
// on its pipe; each completion routine resends its own request until the stream is asked to
// stop, and releases it otherwise.
//
// Bookkeeping of a stream: a list of its sub-requests, a collection counting those in flight
// and a spin lock over both, all three in DEVICE_CONTEXT. A start while the previous stream
// still drains gives the stream a new collection, lock and list; the draining sub-requests go
// on releasing themselves against the collection and lock they were added to (kept in their
// context), and the last of them deletes that collection (its lock is a child of it). A
// sub-request whose bookkeeping has been replaced is never resent, and releasing it never
// touches the flags of the stream that replaced it.
#pragma once

#include "Private.h"

#define ZQUSB_SUB_REQUESTS 4
#define ZQUSB_PLAY_PIPE 0    // configured pipe index of the play stream (endpoint 0x01)
#define ZQUSB_RECORD_PIPE 1  // configured pipe index of the record stream (endpoint 0x82)
#define ZQUSB_PACKETS_PER_TRANSFER 10
#define ZQUSB_PACKET_SLOT_BYTES 16
#define ZQUSB_TRANSFER_BYTES (ZQUSB_PACKETS_PER_TRANSFER * ZQUSB_PACKET_SLOT_BYTES)  // 160
// One isochronous URB with its packet descriptors (216 bytes on 32-bit Windows).
#define ZQUSB_TRANSFER_BLOCK_BYTES GET_ISO_URB_SIZE(ZQUSB_PACKETS_PER_TRANSFER)

// Context of every transfer request a stream creates.
typedef struct _SUB_REQUEST_CONTEXT {
  PDEVICE_CONTEXT DeviceContext;  // the device
  WDFREQUEST UserRequest;         // the control request that started the stream (its handle
                                  // is stale once that request has completed; never used)
  PURB SubUrb;                    // the transfer block
  PMDL SubMdl;                    // buffer-list slot: always NULL (the URB takes the buffer)
  PUCHAR SubBuffer;               // the 160-byte transfer buffer ("zqus"), NULL once freed
  WDFMEMORY UrbMemory;            // memory object of the transfer block (child of the request)
  WDFUSBPIPE Pipe;
  LIST_ENTRY ListEntry;      // link into the stream's list
  WDFCOLLECTION Collection;  // the bookkeeping this sub-request was added to
  WDFSPINLOCK Lock;
} SUB_REQUEST_CONTEXT, *PSUB_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SUB_REQUEST_CONTEXT, GetSubRequestContext)

// Where one stream's bookkeeping and running flag live in the device context.
typedef struct _ZQUSB_STREAM {
  PDEVICE_CONTEXT DeviceContext;
  PLIST_ENTRY SubRequests;
  WDFCOLLECTION* Collection;
  WDFSPINLOCK* Lock;
  UCHAR* StopRequested;  // record_stop_requested or play_stop_requested
  UCHAR* Running;        // recording or playing
} ZQUSB_STREAM, *PZQUSB_STREAM;

// Trace texts that differ between the two set-ups.
typedef struct _ZQUSB_SETUP_TEXTS {
  PCSTR RequestCreateFailed;  // "...WdfRequestCreate failed 0x%x\n"
  PCSTR AllocFailed;          // "...Failed to alloc MemoryBuffer for suburb\n"
  PCSTR CollectionAddFailed;  // "...WdfCollectionAdd failed 0x%x\n"
} ZQUSB_SETUP_TEXTS;

VOID ZqUsbRecordStream(PDEVICE_CONTEXT DeviceContext, PZQUSB_STREAM Stream);
VOID ZqUsbPlayStream(PDEVICE_CONTEXT DeviceContext, PZQUSB_STREAM Stream);

// Set-up steps 1 to 3 of a stream: a new collection and lock (parent the device, then the
// collection), the list emptied, both stored, the stop request cleared and the stream marked
// running. A previous bookkeeping that still has sub-requests in flight is left to them. The stop
// request is cleared only once the new bookkeeping is in place (or the set-up has failed): a
// draining sub-request that saw it clear earlier would send itself again beside the new stream.
NTSTATUS ZqUsbStreamBegin(PZQUSB_STREAM Stream);

// Set-up step 4 for one sub-request, up to its place in the collection and the list; the caller
// sends it. NULL on a failure (traced, nothing left behind).
WDFREQUEST ZqUsbCreateSubRequest(PZQUSB_STREAM Stream, WDFUSBPIPE Pipe, WDFREQUEST UserRequest,
                                 const ZQUSB_SETUP_TEXTS* Texts);

// Releasing a sub-request: under the lock of its bookkeeping, frees its transfer buffer and
// removes it from the collection and the list; then deletes it. Returns TRUE when it was the last
// one in flight of the stream's current bookkeeping (the stream has ended).
BOOLEAN ZqUsbReleaseSubRequest(PZQUSB_STREAM Stream, WDFREQUEST Request, PCSTR NoMorePendingText);

// Whether the sub-request belongs to the stream's current bookkeeping (a start since has not
// replaced it).
BOOLEAN ZqUsbSubRequestIsCurrent(PZQUSB_STREAM Stream, PSUB_REQUEST_CONTEXT SubRequest);

// Clears the stream's running flag when the sub-request belongs to the stream's current
// bookkeeping: checked and cleared in one hold of its lock, under which a start sets its own flag.
VOID ZqUsbEndStreamIfCurrent(PZQUSB_STREAM Stream, PSUB_REQUEST_CONTEXT SubRequest);

// Set-up failure: what was sent is released by its completion routine; when nothing of the
// stream is left in flight, the stream is no longer running.
VOID release_stream(PZQUSB_STREAM Stream);

// A reset ends the stream whole: its bookkeeping stops being current (every sub-request in
// flight then releases itself and is never sent again; the last one deletes the bookkeeping, or
// this does when none is in flight), and the stream is no longer running. START_RECORD or
// START_PLAY begins a new one. Runs in the device-control callback, never beside a start.
VOID ZqUsbStreamEnd(PZQUSB_STREAM Stream);

// The stream on the configured pipe PipeIndex (record or play), if any, ends as above.
VOID ZqUsbEndStreamForReset(PDEVICE_CONTEXT DeviceContext, UCHAR PipeIndex);

// Fills the isochronous transfer block of a sub-request for its pipe.
VOID ZqUsbBuildTransferBlock(PSUB_REQUEST_CONTEXT SubRequest, ULONG TransferFlags, ULONG PacketLength);
