// SampleFifo: the locked ring of samples behind the record FIFO and the two play FIFOs. It lives
// in a memory object of the device; its storage is a second memory object with one slot more
// than its capacity, so that read = write always means empty.
#pragma once

#include <ntddk.h>
#include <wdf.h>

class SampleFifo {
 public:
  // Sets every field and creates the storage (itemSize x (capacity + 1) bytes, tag "zqff") and
  // the lock, both children of parent. capacity 1 and up, itemSize 1 and up.
  NTSTATUS Initialize(ULONG itemSize, LONG capacity, POOL_TYPE poolType, WDFOBJECT parent);
  // Whether the storage exists: without it every count is 0 and nothing moves.
  BOOLEAN IsReady() const { return m_storage != NULL; }
  VOID Reset();
  LONG NumberOfItemsAvailableForRead();
  LONG ItemsAvailableForWrite();
  // Copies up to count items out; returns the number copied (0 when empty, without storage, or
  // when a copy fails).
  LONG Read(PVOID destination, LONG count);
  // Copies min(count, free) items in; returns the number stored (0 without storage or when a
  // copy fails).
  LONG Write(const VOID* source, LONG count);

 private:
  friend struct SampleFifoProbe;  // the tests' view of the fields

  LONG ReadableLocked() const;
  LONG WritableLocked() const;
  VOID Lock();
  VOID Unlock();

  // In the object's layout order (Private.h says why the two flags stay); the FIFO itself goes
  // by m_storage alone.
  UCHAR m_initialized;        // set once the storage exists
  UCHAR m_flag;               // set to 1 at initialization
  ULONG m_itemSize;           // bytes per item
  LONG m_readIndex;           // next slot to read
  LONG m_writeIndex;          // next slot to write
  LONG m_size;                // slots: capacity + 1
  PUCHAR m_storage;           // m_size * m_itemSize bytes
  WDFMEMORY m_storageMemory;  // the memory object holding m_storage
  WDFSPINLOCK m_lock;         // held by all six operations
};

// The FIFO's memory object: 32 bytes where pointers are 4 bytes, the class's own size elsewhere.
#define ZQUSB_FIFO_OBJECT_SIZE (sizeof(SampleFifo) > 32 ? sizeof(SampleFifo) : 32)
static_assert(sizeof(void*) != 4 || sizeof(SampleFifo) == 32, "the FIFO object is 32 bytes on 32-bit builds");
