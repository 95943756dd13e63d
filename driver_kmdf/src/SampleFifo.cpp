// The sample FIFO: a ring of capacity + 1 slots under its own spin lock, copied in at most two
// pieces each way (up to the end of the storage, then from slot 0).
#include "SampleFifo.h"

#include "Private.h"

NTSTATUS SampleFifo::Initialize(ULONG itemSize, LONG capacity, POOL_TYPE poolType, WDFOBJECT parent) {
  m_readIndex = 0;
  m_writeIndex = 0;
  m_storage = NULL;
  m_storageMemory = NULL;
  m_lock = NULL;
  m_initialized = FALSE;
  m_flag = 1;
  m_itemSize = itemSize;
  m_size = capacity + 1;

  // A size that cannot be stored is no storage at all.
  if (itemSize == 0 || capacity < 1 || capacity > 0x7FFFFFFE / (LONG)itemSize) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = parent;
  PVOID storage = NULL;
  NTSTATUS status = WdfMemoryCreate(&attributes, poolType, ZQUSB_FIFO_TAG, (size_t)itemSize * (size_t)m_size,
                                    &m_storageMemory, &storage);
  if (!NT_SUCCESS(status)) {
    m_storageMemory = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_storage = (PUCHAR)storage;
  m_initialized = TRUE;

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = parent;
  return WdfSpinLockCreate(&attributes, &m_lock);
}

// Without storage there may be no lock either, and nothing to guard.
VOID SampleFifo::Lock() {
  if (m_lock != NULL) WdfSpinLockAcquire(m_lock);
}

VOID SampleFifo::Unlock() {
  if (m_lock != NULL) WdfSpinLockRelease(m_lock);
}

LONG SampleFifo::ReadableLocked() const {
  if (m_storage == NULL || m_readIndex == m_writeIndex) return 0;
  if (m_readIndex < m_writeIndex) return m_writeIndex - m_readIndex;
  return m_size - m_readIndex + m_writeIndex;
}

LONG SampleFifo::WritableLocked() const {
  if (m_storage == NULL) return 0;
  if (m_readIndex > m_writeIndex) return m_readIndex - m_writeIndex - 1;
  return m_size - m_writeIndex + m_readIndex - 1;
}

VOID SampleFifo::Reset() {
  Lock();
  m_readIndex = 0;
  m_writeIndex = 0;
  Unlock();
}

LONG SampleFifo::NumberOfItemsAvailableForRead() {
  Lock();
  LONG n = ReadableLocked();
  Unlock();
  return n;
}

LONG SampleFifo::ItemsAvailableForWrite() {
  Lock();
  LONG n = WritableLocked();
  Unlock();
  return n;
}

LONG SampleFifo::Read(PVOID destination, LONG count) {
  if (m_storage == NULL || destination == NULL || count <= 0) return 0;
  Lock();
  LONG available = ReadableLocked();
  LONG n = count < available ? count : available;
  LONG copied = 0;
  if (n > 0) {
    // First piece: from the read index up to the write index or the end of the storage.
    LONG first = m_size - m_readIndex;
    if (first > n) first = n;
    NTSTATUS status = WdfMemoryCopyToBuffer(m_storageMemory, (size_t)m_readIndex * m_itemSize, destination,
                                            (size_t)first * m_itemSize);
    LONG second = n - first;
    if (NT_SUCCESS(status) && second > 0) {
      status = WdfMemoryCopyToBuffer(m_storageMemory, 0, (PUCHAR)destination + (size_t)first * m_itemSize,
                                     (size_t)second * m_itemSize);
    }
    if (NT_SUCCESS(status)) {
      m_readIndex += n;
      if (m_readIndex >= m_size) m_readIndex -= m_size;
      copied = n;
    }
  }
  Unlock();
  return copied;
}

LONG SampleFifo::Write(const VOID* source, LONG count) {
  if (m_storage == NULL || source == NULL || count <= 0) return 0;
  Lock();
  LONG room = WritableLocked();
  LONG n = count < room ? count : room;
  LONG stored = 0;
  if (n > 0) {
    // First piece: from the write index towards the end; the free count keeps the slot before
    // the read index empty, so with read = 0 it stops one short of the end.
    LONG first = m_size - m_writeIndex;
    if (first > n) first = n;
    NTSTATUS status = WdfMemoryCopyFromBuffer(m_storageMemory, (size_t)m_writeIndex * m_itemSize, (PVOID)source,
                                              (size_t)first * m_itemSize);
    LONG second = n - first;
    if (NT_SUCCESS(status) && second > 0) {
      status = WdfMemoryCopyFromBuffer(m_storageMemory, 0, (PUCHAR)source + (size_t)first * m_itemSize,
                                       (size_t)second * m_itemSize);
    }
    if (NT_SUCCESS(status)) {
      m_writeIndex += n;
      if (m_writeIndex >= m_size) m_writeIndex -= m_size;
      stored = n;
    }
  }
  Unlock();
  return stored;
}
