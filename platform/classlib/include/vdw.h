// vdw.h: the driver class library, the subset a WDM function driver of the voice box is written
// on. Kernel code: it sees only the kernel's public headers, allocates only from the pool and
// prints nothing.
//
// A driver derives its driver class from KDriver (DECLARE_DRIVER_CLASS names it once) and its
// device class from KPnpDevice, defines the library's pool tag (POOLTAG DefaultPoolTag("Wdm ")),
// and answers the dispatch handlers it wants. The library owns the driver entry, the one driver
// object, dispatch of the ten major functions, AddDevice and unload, device-object creation, the
// standard PnP policy (requests held, re-dispatched or failed by PnP state, the outstanding-request
// count that stop and removal wait on) and the standard power policy (device power follows system
// power; a request that arrives below D0 powers the device up first).
#pragma once

#include <ntddk.h>

#include <new>

// ------------------------------------------------------------------------------------------------
// Pool

// The tag of every allocation the library makes for a driver, and of the driver's own `new`.
struct POOLTAG {
  ULONG m_Tag;
  explicit POOLTAG(const char (&tag)[5])
      : m_Tag(ULONG(UCHAR(tag[0])) | ULONG(UCHAR(tag[1])) << 8 | ULONG(UCHAR(tag[2])) << 16 |
              ULONG(UCHAR(tag[3])) << 24) {}
  operator ULONG() const { return m_Tag; }
};
// Defined once by the driver.
extern POOLTAG DefaultPoolTag;

// `new (NonPagedPool) T(...)`: pool memory with DefaultPoolTag, zero-filled before construction;
// NULL (and no constructor run) when the pool has none. Objects made this way are deleted through
// a class-level operator delete (every library class has one; KPoolObject gives one to a driver's
// own classes).
void* operator new(size_t nSize, POOL_TYPE iType) noexcept;
void* operator new[](size_t nSize, POOL_TYPE iType) noexcept;
void operator delete(void* p, POOL_TYPE iType) noexcept;
void operator delete[](void* p, POOL_TYPE iType) noexcept;

// Base of every class whose objects live in the pool.
class KPoolObject {
 public:
  static void* operator new(size_t nSize, POOL_TYPE iType) noexcept;
  static void* operator new[](size_t nSize, POOL_TYPE iType) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
  static void operator delete(void* p, POOL_TYPE) noexcept;
  static void operator delete[](void* p, POOL_TYPE) noexcept;
};

// ------------------------------------------------------------------------------------------------
// Static objects of a driver: constructed by the library's entry before anything else runs,
// destroyed at unload after the driver object. KStaticObject<T> keeps its object in place.

class KStaticConstructor {
 public:
  KStaticConstructor(void (*construct)(void*), void (*destroy)(void*), void* storage);
  void (*m_Construct)(void*);
  void (*m_Destroy)(void*);
  void* m_Storage;
  BOOLEAN m_Constructed;
  KStaticConstructor* m_Next;
};

template <class T>
class KStaticObject {
 public:
  KStaticObject() : m_Registration(&Construct, &Destroy, m_Storage) {}
  T* operator->() { return reinterpret_cast<T*>(m_Storage); }
  T& operator*() { return *reinterpret_cast<T*>(m_Storage); }
  BOOLEAN IsConstructed() const { return m_Registration.m_Constructed; }

 private:
  static void Construct(void* p) { new (p) T(); }
  static void Destroy(void* p) { reinterpret_cast<T*>(p)->~T(); }
  alignas(T) UCHAR m_Storage[sizeof(T)];
  KStaticConstructor m_Registration;
};

// ------------------------------------------------------------------------------------------------
// Synchronisation

class KSpinLock {
 public:
  KSpinLock() : m_OldIrql(PASSIVE_LEVEL) { KeInitializeSpinLock(&m_Lock); }
  VOID Lock() {
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    m_OldIrql = old;
  }
  VOID Unlock() { KeReleaseSpinLock(&m_Lock, m_OldIrql); }
  VOID LockDpc() { KeAcquireSpinLockAtDpcLevel(&m_Lock); }
  VOID UnlockDpc() { KeReleaseSpinLockFromDpcLevel(&m_Lock); }

 private:
  KSPIN_LOCK m_Lock;
  KIRQL m_OldIrql;
};

class KEvent : public KPoolObject {
 public:
  explicit KEvent(EVENT_TYPE Type = NotificationEvent, BOOLEAN InitialState = FALSE) {
    KeInitializeEvent(&m_Event, Type, InitialState);
  }
  VOID Initialize(EVENT_TYPE Type, BOOLEAN InitialState = FALSE) { KeInitializeEvent(&m_Event, Type, InitialState); }
  LONG Set(KPRIORITY Boost = IO_NO_INCREMENT, BOOLEAN Wait = FALSE) { return KeSetEvent(&m_Event, Boost, Wait); }
  VOID Clear() { KeClearEvent(&m_Event); }
  LONG Reset() { return KeResetEvent(&m_Event); }
  BOOLEAN State() { return KeReadStateEvent(&m_Event) != 0; }
  // STATUS_SUCCESS when signalled, STATUS_TIMEOUT when the (relative, negative) time-out passed.
  NTSTATUS Wait(KPROCESSOR_MODE Mode = KernelMode, BOOLEAN Alertable = FALSE, PLARGE_INTEGER Timeout = NULL,
                KWAIT_REASON Reason = Executive) {
    return KeWaitForSingleObject(&m_Event, Reason, Mode, Alertable, Timeout);
  }
  operator PKEVENT() { return &m_Event; }

 private:
  KEVENT m_Event;
};

// A signed 32-bit count changed only with interlocked operations.
class KInterlockedCounter {
 public:
  explicit KInterlockedCounter(LONG Initial = 0) : m_Count(Initial) {}
  LONG operator++() { return InterlockedIncrement(&m_Count); }
  LONG operator--() { return InterlockedDecrement(&m_Count); }
  LONG operator+=(LONG n) { return InterlockedExchangeAdd(&m_Count, n) + n; }
  LONG operator-=(LONG n) { return InterlockedExchangeAdd(&m_Count, -n) - n; }
  LONG Value() const { return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_Count), 0, 0); }
  operator LONG() const { return Value(); }

 private:
  LONG volatile m_Count;
};

// ------------------------------------------------------------------------------------------------
// FIFOs: a ring of `Capacity` items. KFifo has no lock of its own; KLockableFifo adds a spin lock
// that its users take around each operation (or use its Locked* calls).

template <class T>
class KFifo : public KPoolObject {
 public:
  KFifo() : m_pBuffer(NULL), m_Capacity(0), m_Head(0), m_Count(0) {}
  KFifo(ULONG nItems, POOL_TYPE Type) : KFifo() { Initialize(nItems, Type); }
  ~KFifo() { Invalidate(); }
  KFifo(const KFifo&) = delete;
  KFifo& operator=(const KFifo&) = delete;

  // Allocates the storage; FALSE when the pool has none (the FIFO then stays invalid).
  BOOLEAN Initialize(ULONG nItems, POOL_TYPE Type) {
    Invalidate();
    if (nItems == 0 || nItems > 0x7FFFFFFF / sizeof(T)) return FALSE;
    m_pBuffer = static_cast<T*>(ExAllocatePoolWithTag(Type, SIZE_T(nItems) * sizeof(T), DefaultPoolTag));
    if (!m_pBuffer) return FALSE;
    m_Capacity = nItems;
    m_Head = m_Count = 0;
    return TRUE;
  }
  VOID Invalidate() {
    if (m_pBuffer) ExFreePoolWithTag(m_pBuffer, DefaultPoolTag);
    m_pBuffer = NULL;
    m_Capacity = m_Head = m_Count = 0;
  }
  BOOLEAN IsValid() const { return m_pBuffer != NULL; }
  ULONG Capacity() const { return m_Capacity; }

  // Stores min(n, free room) items at the tail; never overwrites. Returns the count stored.
  ULONG Write(const T* p, ULONG n) {
    ULONG room = m_Capacity - m_Count;
    if (n > room) n = room;
    ULONG tail = (m_Head + m_Count) % (m_Capacity ? m_Capacity : 1);
    for (ULONG done = 0; done < n;) {
      ULONG piece = m_Capacity - tail;
      if (piece > n - done) piece = n - done;
      RtlCopyMemory(m_pBuffer + tail, p + done, piece * sizeof(T));
      done += piece;
      tail = 0;
    }
    m_Count += n;
    return n;
  }
  // Removes min(n, held) items from the head. Returns the count removed.
  ULONG Read(T* p, ULONG n) {
    if (n > m_Count) n = m_Count;
    for (ULONG done = 0; done < n;) {
      ULONG piece = m_Capacity - m_Head;
      if (piece > n - done) piece = n - done;
      RtlCopyMemory(p + done, m_pBuffer + m_Head, piece * sizeof(T));
      done += piece;
      m_Head = (m_Head + piece) % m_Capacity;
    }
    m_Count -= n;
    if (m_Count == 0) m_Head = 0;
    return n;
  }
  ULONG NumberOfItemsAvailableForRead() const { return m_Count; }
  ULONG NumberOfItemsAvailableForWrite() const { return m_Capacity - m_Count; }
  BOOLEAN IsEmpty() const { return m_Count == 0; }
  BOOLEAN IsFull() const { return m_Count == m_Capacity; }
  VOID Flush() { m_Head = m_Count = 0; }

 private:
  T* m_pBuffer;
  ULONG m_Capacity;
  ULONG m_Head;
  ULONG m_Count;
};

template <class T>
class KLockableFifo : public KFifo<T> {
 public:
  KLockableFifo() {}
  KLockableFifo(ULONG nItems, POOL_TYPE Type) : KFifo<T>(nItems, Type) {}
  VOID Lock() { m_Lock.Lock(); }
  VOID Unlock() { m_Lock.Unlock(); }
  ULONG LockedWrite(const T* p, ULONG n) {
    Lock();
    n = this->Write(p, n);
    Unlock();
    return n;
  }
  ULONG LockedRead(T* p, ULONG n) {
    Lock();
    n = this->Read(p, n);
    Unlock();
    return n;
  }
  VOID LockedFlush() {
    Lock();
    this->Flush();
    Unlock();
  }
  ULONG LockedNumberOfItemsAvailableForRead() {
    Lock();
    ULONG n = this->NumberOfItemsAvailableForRead();
    Unlock();
    return n;
  }
  ULONG LockedNumberOfItemsAvailableForWrite() {
    Lock();
    ULONG n = this->NumberOfItemsAvailableForWrite();
    Unlock();
    return n;
  }

 private:
  KSpinLock m_Lock;
};

// ------------------------------------------------------------------------------------------------
// Registry

// A key opened below a registry path, e.g. KRegistryKey(RegistryPath, L"Parameters").
class KRegistryKey {
 public:
  KRegistryKey(PUNICODE_STRING BasePath, PCWSTR SubKey, ACCESS_MASK Access = KEY_READ);
  ~KRegistryKey();
  KRegistryKey(const KRegistryKey&) = delete;
  KRegistryKey& operator=(const KRegistryKey&) = delete;
  // The status of the open (STATUS_SUCCESS when the key exists).
  NTSTATUS LastError() const { return m_Status; }
  // A REG_DWORD value; STATUS_OBJECT_TYPE_MISMATCH for a value of another type or size.
  NTSTATUS QueryValue(PCWSTR ValueName, ULONG* pValue);

 private:
  HANDLE m_hKey;
  NTSTATUS m_Status;
};

// ------------------------------------------------------------------------------------------------
// IRPs

class KPnpDevice;

enum EStackLocation { CURRENT, NEXT };

// A thin handle on an IRP: accessors for what drivers read and write.
class KIrp {
 public:
  KIrp(PIRP pIrp = NULL) : m_Irp(pIrp) {}
  operator PIRP() const { return m_Irp; }
  BOOLEAN IsNull() const { return m_Irp == NULL; }

  NTSTATUS& Status() { return m_Irp->IoStatus.Status; }
  ULONG_PTR& Information() { return m_Irp->IoStatus.Information; }
  PIO_STACK_LOCATION CurrentStackLocation() { return IoGetCurrentIrpStackLocation(m_Irp); }
  PIO_STACK_LOCATION NextStackLocation() { return IoGetNextIrpStackLocation(m_Irp); }
  PIO_STACK_LOCATION Location(EStackLocation s) { return s == CURRENT ? CurrentStackLocation() : NextStackLocation(); }
  UCHAR& MajorFunction(EStackLocation s = CURRENT) { return Location(s)->MajorFunction; }
  UCHAR& MinorFunction(EStackLocation s = CURRENT) { return Location(s)->MinorFunction; }
  PFILE_OBJECT& FileObject(EStackLocation s = CURRENT) { return Location(s)->FileObject; }

  ULONG& IoctlCode(EStackLocation s = CURRENT) { return Location(s)->Parameters.DeviceIoControl.IoControlCode; }
  ULONG& IoctlInputBufferSize(EStackLocation s = CURRENT) {
    return Location(s)->Parameters.DeviceIoControl.InputBufferLength;
  }
  ULONG& IoctlOutputBufferSize(EStackLocation s = CURRENT) {
    return Location(s)->Parameters.DeviceIoControl.OutputBufferLength;
  }
  // The system buffer of a buffered request (input and output share it).
  PVOID& IoctlBuffer() { return m_Irp->AssociatedIrp.SystemBuffer; }
  ULONG& ReadSize(EStackLocation s = CURRENT) { return Location(s)->Parameters.Read.Length; }
  ULONG& WriteSize(EStackLocation s = CURRENT) { return Location(s)->Parameters.Write.Length; }
  PMDL& Mdl() { return m_Irp->MdlAddress; }
  PDEVICE_CAPABILITIES& DeviceCapabilities() {
    return CurrentStackLocation()->Parameters.DeviceCapabilities.Capabilities;
  }
  POWER_STATE_TYPE& PowerStateType() { return CurrentStackLocation()->Parameters.Power.Type; }
  POWER_STATE& PowerStateSetting() { return CurrentStackLocation()->Parameters.Power.State; }
  BOOLEAN WasCanceled() const { return m_Irp->Cancel; }

  VOID MarkPending() { IoMarkIrpPending(m_Irp); }
  VOID CopyParametersDown() { IoCopyCurrentIrpStackLocationToNext(m_Irp); }
  VOID ForceReuseOfCurrentStackLocationInCalldown() { IoSkipCurrentIrpStackLocation(m_Irp); }
  VOID SetCompletionRoutine(PIO_COMPLETION_ROUTINE Routine, PVOID Context, BOOLEAN OnSuccess = TRUE,
                            BOOLEAN OnError = TRUE, BOOLEAN OnCancel = TRUE) {
    IoSetCompletionRoutine(m_Irp, Routine, Context, OnSuccess, OnError, OnCancel);
  }
  PDRIVER_CANCEL SetCancelRoutine(PDRIVER_CANCEL Routine) { return IoSetCancelRoutine(m_Irp, Routine); }

  // Completes the request with `Status`; returns Status.
  NTSTATUS Complete(NTSTATUS Status, CCHAR Boost = IO_NO_INCREMENT);
  // The same for a request the device's PnP policy counted as outstanding: the count drops just
  // before the request is completed.
  NTSTATUS PnpComplete(KPnpDevice* pDevice, NTSTATUS Status, CCHAR Boost = IO_NO_INCREMENT);

  // A request of the driver's own, with StackSize stack locations (NULL IRP when the pool has none).
  static KIrp Allocate(CCHAR StackSize);
  static VOID Deallocate(KIrp I);

 private:
  PIRP m_Irp;
};

// ------------------------------------------------------------------------------------------------
// Driver

class KDriver : public KPoolObject {
 public:
  KDriver();
  virtual ~KDriver();
  KDriver(const KDriver&) = delete;
  KDriver& operator=(const KDriver&) = delete;

  // Called by the library's entry once the driver object is set up.
  virtual NTSTATUS DriverEntry(PUNICODE_STRING RegistryPath) = 0;
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) = 0;
  // Called before the driver object is destroyed at unload.
  virtual VOID Unload();

  static KDriver* DriverInstance();
  PDRIVER_OBJECT DriverObject() const { return m_pDriverObject; }
  // The library's copy of the registry path the system passed to the entry.
  PUNICODE_STRING RegistryPath() { return &m_RegistryPath; }

 private:
  friend struct KDriverEntryAccess;
  PDRIVER_OBJECT m_pDriverObject;
  UNICODE_STRING m_RegistryPath;
};

// Names the driver's class; used once in the driver.
KDriver* CreateDriverInstance();
#define DECLARE_DRIVER_CLASS(DriverClass, Reserved) \
  KDriver* CreateDriverInstance() { return new (NonPagedPool) DriverClass; }

// The library's driver entry. (On the real kit the image's entry point; named here so that a
// program can hold drivers of both editions.)
extern "C" NTSTATUS KDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// ------------------------------------------------------------------------------------------------
// Devices

// The device below this one in its stack.
class KLowerDevice {
 public:
  KLowerDevice() : m_pDeviceObject(NULL), m_pAttachedTo(NULL) {}
  virtual ~KLowerDevice() {}
  // The device object requests are passed to (the top of the stack this device attached to).
  PDEVICE_OBJECT TopOfStack() const { return m_pDeviceObject; }
  PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }
  // Stack locations a request for this stack needs.
  CCHAR StackRequirement() const { return m_pDeviceObject ? m_pDeviceObject->StackSize : 1; }
  // Passes a request down and waits for it (PASSIVE_LEVEL); returns its final status.
  NTSTATUS CallWaitComplete(KIrp I, BOOLEAN CopyParameters = TRUE, ULONG_PTR* pInformation = NULL);

 protected:
  PDEVICE_OBJECT m_pDeviceObject;
  PDEVICE_OBJECT m_pAttachedTo;
};

// The physical device's stack below a PnP device.
class KPnpLowerDevice : public KLowerDevice {
 public:
  // Attaches `pDevice` to the physical device object's stack.
  NTSTATUS Initialize(KPnpDevice* pDevice, PDEVICE_OBJECT PhysicalDeviceObject);
  VOID Detach();
  PDEVICE_OBJECT PhysicalDeviceObject() const { return m_pPdo; }
  // Passes the request down unchanged (current stack location skipped). A request the device
  // counted stops counting just before it is passed on.
  NTSTATUS PnpCall(KPnpDevice* pDevice, KIrp I);
  // Power requests: PoStartNextPowerIrp, stack location copied, PoCallDriver.
  NTSTATUS PnpPowerCall(KPnpDevice* pDevice, KIrp I);

 protected:
  PDEVICE_OBJECT m_pPdo = NULL;
};

class KDevice : public KPoolObject {
 public:
  // Creates the device object named \Device\<DeviceName> (NULL: unnamed) with an extension that
  // holds only the pointer to this object. DO_EXCLUSIVE in DeviceFlags makes it exclusive.
  KDevice(PCWSTR DeviceName, DEVICE_TYPE Type, ULONG Characteristics, ULONG DeviceFlags);
  virtual ~KDevice();
  KDevice(const KDevice&) = delete;
  KDevice& operator=(const KDevice&) = delete;

  NTSTATUS ConstructorStatus() const { return m_ConstructorStatus; }
  PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }
  operator PDEVICE_OBJECT() const { return m_pDeviceObject; }
  PUNICODE_STRING DeviceName() { return &m_DeviceName; }

  // The handlers of the ten major functions. A handler completes its request (or passes it down)
  // and returns the status. Defaults: STATUS_INVALID_DEVICE_REQUEST.
  virtual NTSTATUS Create(KIrp I);
  virtual NTSTATUS Close(KIrp I);
  virtual NTSTATUS CleanUp(KIrp I);
  virtual NTSTATUS Read(KIrp I);
  virtual NTSTATUS Write(KIrp I);
  virtual NTSTATUS DeviceControl(KIrp I);
  virtual NTSTATUS InternalDeviceControl(KIrp I);
  virtual NTSTATUS SystemControl(KIrp I);
  virtual NTSTATUS Pnp(KIrp I);
  virtual NTSTATUS Power(KIrp I);

  // How the library's one dispatch routine reaches the device: PnP and power to their handlers,
  // the rest through the device's request gate.
  virtual NTSTATUS Dispatch(KIrp I);

 protected:
  NTSTATUS HandlerFor(UCHAR Major, KIrp I);
  // Completes a request whose handler the device does not override.
  virtual NTSTATUS NotHandled(KIrp I);
  NTSTATUS m_ConstructorStatus;
  PDEVICE_OBJECT m_pDeviceObject;
  UNICODE_STRING m_DeviceName;
};

// A device of the PnP manager with the library's standard PnP and power policies.
class KPnpDevice : public KDevice {
 public:
  // Creates the device object (see KDevice) and registers the device interface `ClassGuid`
  // (may be NULL) on the physical device object. A failure of either is the constructor status.
  KPnpDevice(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* ClassGuid, PCWSTR DeviceName,
             DEVICE_TYPE Type = FILE_DEVICE_UNKNOWN, ULONG Characteristics = 0, ULONG DeviceFlags = DO_BUFFERED_IO);
  ~KPnpDevice() override;

  // The stack below, and the policies (standard ones only).
  VOID SetLowerDevice(KPnpLowerDevice* pLower) { m_pLowerDevice = pLower; }
  VOID SetPnpPolicy() { m_PnpPolicy = TRUE; }
  VOID SetPowerPolicy() { m_PowerPolicy = TRUE; }
  // Tells the power manager the device's power state and records it.
  VOID ReportNewDevicePowerState(DEVICE_POWER_STATE State);
  DEVICE_POWER_STATE CurrentDevicePowerState() const {
    return DEVICE_POWER_STATE(__atomic_load_n(&m_PowerState, __ATOMIC_ACQUIRE));
  }
  PDEVICE_OBJECT PhysicalDeviceObject() const { return m_pPdo; }

  // PnP handlers of the device. START, STOP and REMOVE return the status of the device's own work
  // and leave the request to the policy (START has been through the stack below already; STOP and
  // REMOVE go down after the handler). QUERY_CAPABILITIES and DefaultPnp own the request.
  virtual NTSTATUS OnStartDevice(KIrp I);
  virtual NTSTATUS OnStopDevice(KIrp I);
  virtual NTSTATUS OnRemoveDevice(KIrp I);
  virtual NTSTATUS OnQueryCapabilities(KIrp I);
  virtual NTSTATUS DefaultPnp(KIrp I);
  virtual NTSTATUS DefaultPower(KIrp I);

  NTSTATUS Pnp(KIrp I) override;
  NTSTATUS Power(KIrp I) override;
  NTSTATUS Dispatch(KIrp I) override;

 protected:
  NTSTATUS NotHandled(KIrp I) override;

 public:
  // The outstanding-request count that stop and removal wait on: every dispatched request from
  // its arrival until just before it is completed or passed down, and whatever the device counts
  // itself (its running transfers).
  VOID IncrementOutstandingRequestCount();
  VOID DecrementOutstandingRequestCount();
  LONG OutstandingRequestCount() const { return m_Outstanding.Value(); }

  // The PnP state, for completion routines (any IRQL).
  BOOLEAN IsStarted() const { return State() == kStarted; }
  BOOLEAN IsStopPending() const { return State() == kStopPending; }
  BOOLEAN IsStopped() const { return State() == kStopped; }
  BOOLEAN IsRemovePending() const { return State() == kRemovePending; }
  BOOLEAN IsSurpriseRemoved() const { return State() == kSurpriseRemoved; }
  BOOLEAN IsRemoved() const { return State() == kRemoved; }
  // Requests waiting in the hold queue.
  ULONG HeldRequestCount() const { return __atomic_load_n(&m_HeldCount, __ATOMIC_ACQUIRE); }
  LONG OpenHandleCount() const { return m_OpenHandles.Value(); }

 protected:
  enum PnpState : LONG {
    kAdded,
    kStarted,
    kStopPending,
    kStopped,
    kRemovePending,
    kSurpriseRemoved,
    kRemoved,
  };
  PnpState State() const { return PnpState(__atomic_load_n(&m_State, __ATOMIC_ACQUIRE)); }

  KPnpLowerDevice* m_pLowerDevice;
  PDEVICE_OBJECT m_pPdo;

 private:
  friend class KIrp;
  friend class KPnpLowerDevice;
  NTSTATUS Gate(KIrp I);
  NTSTATUS DispatchCounted(KIrp I);
  VOID PowerUp();
  BOOLEAN Hold(KIrp I);
  PIRP TakeHeld();
  VOID DispatchHeld();
  VOID FailHeld();
  VOID WaitForOutstanding();
  VOID SetInterface(BOOLEAN Enable);
  VOID SetState(PnpState s) { __atomic_store_n(&m_State, LONG(s), __ATOMIC_RELEASE); }
  static VOID CancelHeld(PDEVICE_OBJECT DeviceObject, PIRP Irp);
  static VOID OnPowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK Status);
  NTSTATUS ForwardAndWait(KIrp I);
  NTSTATUS SetSystemPower(KIrp I);
  NTSTATUS SetDevicePower(KIrp I);
  NTSTATUS RequestDevicePower(DEVICE_POWER_STATE State);

  LONG volatile m_State;  // PnpState, under the cancel spin lock
  PnpState m_StateBeforeRemovePending;
  LONG volatile m_PowerState;  // DEVICE_POWER_STATE
  BOOLEAN m_PnpPolicy;
  BOOLEAN m_PowerPolicy;
  BOOLEAN m_InterfaceRegistered;
  BOOLEAN m_InterfaceEnabled;
  UNICODE_STRING m_InterfaceName;
  KInterlockedCounter m_Outstanding;  // under m_CountLock with m_NoneOutstanding
  KInterlockedCounter m_OpenHandles;
  KSpinLock m_CountLock;
  KEvent m_NoneOutstanding;  // signalled while the count is 0
  LIST_ENTRY m_Held;         // held requests, under the system cancel spin lock
  ULONG m_HeldCount;
  KEvent m_PowerUpLock;  // one power-up at a time (a synchronization event)
};
