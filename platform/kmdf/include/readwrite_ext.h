// Single-byte reads and writes with acquire and release order, as the kernel of later kits
// offers them (ReadUCharAcquire, WriteUCharRelease): for flags that a completion routine and a
// queue callback on different processors share without a lock.
#pragma once

#include <ntdef.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline UCHAR ReadUCharAcquire(UCHAR const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

static inline VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

#ifdef __cplusplus
}
#endif
