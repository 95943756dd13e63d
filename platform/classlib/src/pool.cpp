// The library's pool allocations, static objects of a driver, and registry access.
#include <vdw.h>

void* operator new(size_t nSize, POOL_TYPE iType) noexcept {
  void* p = ExAllocatePoolWithTag(iType, nSize ? nSize : 1, DefaultPoolTag);
  if (p) RtlZeroMemory(p, nSize);
  return p;
}
void* operator new[](size_t nSize, POOL_TYPE iType) noexcept { return operator new(nSize, iType); }
void operator delete(void* p, POOL_TYPE) noexcept {
  if (p) ExFreePoolWithTag(p, DefaultPoolTag);
}
void operator delete[](void* p, POOL_TYPE) noexcept {
  if (p) ExFreePoolWithTag(p, DefaultPoolTag);
}

void* KPoolObject::operator new(size_t nSize, POOL_TYPE iType) noexcept { return ::operator new(nSize, iType); }
void* KPoolObject::operator new[](size_t nSize, POOL_TYPE iType) noexcept { return ::operator new(nSize, iType); }
void KPoolObject::operator delete(void* p) noexcept { ::operator delete(p, NonPagedPool); }
void KPoolObject::operator delete[](void* p) noexcept { ::operator delete(p, NonPagedPool); }
void KPoolObject::operator delete(void* p, POOL_TYPE) noexcept { ::operator delete(p, NonPagedPool); }
void KPoolObject::operator delete[](void* p, POOL_TYPE) noexcept { ::operator delete(p, NonPagedPool); }

// -----------------------------------------------------------------------------------------------
// Static objects: registered while the image loads, constructed by the library's entry in the
// order they were registered, destroyed at unload in the reverse order.

namespace {
KStaticConstructor* g_FirstStatic = NULL;
KStaticConstructor* g_LastStatic = NULL;

VOID DestroyFrom(KStaticConstructor* c) {
  if (!c) return;
  DestroyFrom(c->m_Next);
  if (c->m_Constructed) c->m_Destroy(c->m_Storage);
  c->m_Constructed = FALSE;
}
}  // namespace

KStaticConstructor::KStaticConstructor(void (*construct)(void*), void (*destroy)(void*), void* storage)
    : m_Construct(construct), m_Destroy(destroy), m_Storage(storage), m_Constructed(FALSE), m_Next(NULL) {
  if (g_LastStatic)
    g_LastStatic->m_Next = this;
  else
    g_FirstStatic = this;
  g_LastStatic = this;
}

VOID RunStaticConstructors() {
  for (KStaticConstructor* c = g_FirstStatic; c; c = c->m_Next) {
    if (c->m_Constructed) continue;
    c->m_Construct(c->m_Storage);
    c->m_Constructed = TRUE;
  }
}

VOID RunStaticDestructors() { DestroyFrom(g_FirstStatic); }

// -----------------------------------------------------------------------------------------------
// Registry

KRegistryKey::KRegistryKey(PUNICODE_STRING BasePath, PCWSTR SubKey, ACCESS_MASK Access)
    : m_hKey(NULL), m_Status(STATUS_OBJECT_NAME_NOT_FOUND) {
  UNICODE_STRING sub;
  RtlInitUnicodeString(&sub, SubKey ? SubKey : L"");
  ULONG bytes = ULONG(BasePath ? BasePath->Length : 0) + sizeof(WCHAR) + sub.Length + sizeof(WCHAR);
  if (bytes > 0xFFFE) {
    m_Status = STATUS_INVALID_PARAMETER;
    return;
  }
  UNICODE_STRING path;
  path.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, DefaultPoolTag));
  if (!path.Buffer) {
    m_Status = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  path.Length = 0;
  path.MaximumLength = USHORT(bytes);
  if (BasePath) RtlAppendUnicodeStringToString(&path, BasePath);
  if (sub.Length) {
    RtlAppendUnicodeToString(&path, L"\\");
    RtlAppendUnicodeStringToString(&path, &sub);
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  m_Status = ZwOpenKey(&m_hKey, Access, &oa);
  if (!NT_SUCCESS(m_Status)) m_hKey = NULL;
  ExFreePoolWithTag(path.Buffer, DefaultPoolTag);
}

KRegistryKey::~KRegistryKey() {
  if (m_hKey) ZwClose(m_hKey);
}

NTSTATUS KRegistryKey::QueryValue(PCWSTR ValueName, ULONG* pValue) {
  if (!m_hKey) return m_Status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG got = 0;
  NTSTATUS s = ZwQueryValueKey(m_hKey, &name, KeyValuePartialInformation, info, sizeof buffer, &got);
  if (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!NT_SUCCESS(s)) return s;
  if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
  RtlCopyMemory(pValue, info->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}
