// Win32 file and device calls, the SetupDi interface lookup and the NT services beneath them,
// over the simulated I/O manager of the current machine.
#include <setupapi.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.h"

namespace {

thread_local DWORD t_last_error = 0;

struct InfoSet {
  GUID guid;
  std::vector<std::wstring> paths;
  std::vector<bool> active;
};

std::mutex g_sets_mu;
std::map<HDEVINFO, InfoSet*> g_sets;

InfoSet* find_set(HDEVINFO h) {
  std::lock_guard<std::mutex> l(g_sets_mu);
  auto it = g_sets.find(h);
  return it == g_sets.end() ? nullptr : it->second;
}

std::wstring widen(const char* s) {
  std::wstring w;
  for (; *s; s++) w += wchar_t(static_cast<unsigned char>(*s));
  return w;
}

BOOL fail(NTSTATUS status) {
  t_last_error = RtlNtStatusToDosError(status);
  return FALSE;
}

HANDLE open_path(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags, LPOVERLAPPED unused) {
  (void)unused;
  if (flags & FILE_FLAG_OVERLAPPED) {
    t_last_error = ERROR_NOT_SUPPORTED;
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    t_last_error = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::create(path, access, &h, &iosb);
  if (!NT_SUCCESS(s)) {
    t_last_error = RtlNtStatusToDosError(s);
    return INVALID_HANDLE_VALUE;
  }
  t_last_error = ERROR_SUCCESS;
  return h;
}

}  // namespace

template <typename Detail, typename Char>
BOOL get_detail(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA Data, Detail* detail, DWORD size,
                PDWORD RequiredSize) {
  InfoSet* set = find_set(DeviceInfoSet);
  if (!set) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!Data || Data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || Data->Reserved == 0 ||
      Data->Reserved > set->paths.size()) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const std::wstring& path = set->paths[Data->Reserved - 1];
  DWORD need = DWORD(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Char));
  if (RequiredSize) *RequiredSize = need;
  if (!detail) {
    if (size != 0) {
      t_last_error = ERROR_INVALID_USER_BUFFER;
      return FALSE;
    }
    t_last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  if (detail->cbSize != sizeof(Detail)) {
    t_last_error = ERROR_INVALID_USER_BUFFER;
    return FALSE;
  }
  if (size < need) {
    t_last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  for (size_t i = 0; i < path.size(); i++) detail->DevicePath[i] = Char(path[i]);
  detail->DevicePath[path.size()] = 0;
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

extern "C" {

ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  switch (Status) {
  case STATUS_SUCCESS:
    return ERROR_SUCCESS;
  case STATUS_TIMEOUT:
    return ERROR_TIMEOUT;
  case STATUS_PENDING:
    return ERROR_IO_PENDING;
  case STATUS_BUFFER_OVERFLOW:
  case STATUS_MORE_PROCESSING_REQUIRED:
    return ERROR_MORE_DATA;
  case STATUS_DEVICE_BUSY:
    return ERROR_BUSY;
  case STATUS_NO_MORE_ENTRIES:
    return ERROR_NO_MORE_ITEMS;
  case STATUS_UNSUCCESSFUL:
    return ERROR_GEN_FAILURE;
  case STATUS_NOT_IMPLEMENTED:
  case STATUS_INVALID_DEVICE_REQUEST:
    return ERROR_INVALID_FUNCTION;
  case STATUS_INFO_LENGTH_MISMATCH:
    return ERROR_BAD_LENGTH;
  case STATUS_INVALID_HANDLE:
    return ERROR_INVALID_HANDLE;
  case STATUS_INVALID_PARAMETER:
    return ERROR_INVALID_PARAMETER;
  case STATUS_NO_SUCH_DEVICE:
  case STATUS_OBJECT_NAME_NOT_FOUND:
    return ERROR_FILE_NOT_FOUND;
  case STATUS_OBJECT_PATH_NOT_FOUND:
    return ERROR_PATH_NOT_FOUND;
  case STATUS_OBJECT_NAME_INVALID:
    return ERROR_INVALID_NAME;
  case STATUS_OBJECT_NAME_COLLISION:
    return ERROR_ALREADY_EXISTS;
  case STATUS_SHARING_VIOLATION:
    return ERROR_SHARING_VIOLATION;
  case STATUS_END_OF_FILE:
    return ERROR_HANDLE_EOF;
  case STATUS_NO_MEMORY:
    return ERROR_NOT_ENOUGH_MEMORY;
  case STATUS_ACCESS_DENIED:
  case STATUS_DELETE_PENDING:
    return ERROR_ACCESS_DENIED;
  case STATUS_BUFFER_TOO_SMALL:
    return ERROR_INSUFFICIENT_BUFFER;
  case STATUS_INSUFFICIENT_RESOURCES:
    return ERROR_NO_SYSTEM_RESOURCES;
  case STATUS_DEVICE_NOT_CONNECTED:
    return ERROR_DEVICE_NOT_CONNECTED;
  case STATUS_IO_TIMEOUT:
    return ERROR_SEM_TIMEOUT;
  case STATUS_NOT_SUPPORTED:
    return ERROR_NOT_SUPPORTED;
  case STATUS_DEVICE_DOES_NOT_EXIST:
    return ERROR_DEV_NOT_EXIST;
  case STATUS_CANCELLED:
    return ERROR_OPERATION_ABORTED;
  case STATUS_INVALID_DEVICE_STATE:
    return ERROR_BAD_COMMAND;
  case STATUS_DEVICE_REMOVED:
    return ERROR_DEVICE_REMOVED;
  case STATUS_NOT_FOUND:
    return ERROR_NOT_FOUND;
  case STATUS_INVALID_BUFFER_SIZE:
    return ERROR_INVALID_USER_BUFFER;
  default:
    return ERROR_MR_MID_NOT_FOUND;
  }
}

DWORD GetLastError(void) { return t_last_error; }
VOID SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

VOID Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (!lpFileName) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  return open_path(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes, nullptr);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (!lpFileName) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  return open_path(widen(lpFileName), dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes, nullptr);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped) return fail(STATUS_NOT_SUPPORTED);
  if (!lpInBuffer) nInBufferSize = 0;
  if (!lpOutBuffer) nOutBufferSize = 0;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s =
      sim::io::device_control(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &iosb);
  if (lpBytesReturned) *lpBytesReturned = NT_ERROR(s) ? 0 : DWORD(iosb.Information);
  if (!NT_SUCCESS(s)) return fail(s);
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  if (lpOverlapped) return fail(STATUS_NOT_SUPPORTED);
  if (!lpBuffer && nNumberOfBytesToRead) return fail(STATUS_INVALID_PARAMETER);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::read(hFile, lpBuffer, nNumberOfBytesToRead, &iosb);
  if (s == STATUS_END_OF_FILE) return TRUE;
  if (lpNumberOfBytesRead && !NT_ERROR(s)) *lpNumberOfBytesRead = DWORD(iosb.Information);
  if (!NT_SUCCESS(s)) return fail(s);
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  if (lpOverlapped) return fail(STATUS_NOT_SUPPORTED);
  if (!lpBuffer && nNumberOfBytesToWrite) return fail(STATUS_INVALID_PARAMETER);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::write(hFile, lpBuffer, nNumberOfBytesToWrite, &iosb);
  if (lpNumberOfBytesWritten && !NT_ERROR(s)) *lpNumberOfBytesWritten = DWORD(iosb.Information);
  if (!NT_SUCCESS(s)) return fail(s);
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  NTSTATUS s = lpOverlapped ? STATUS_NOT_FOUND : sim::io::cancel(hFile);
  if (!NT_SUCCESS(s)) return fail(s);
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
  NTSTATUS s = sim::io::cancel(hFile, true);
  if (s == STATUS_INVALID_HANDLE) return fail(s);
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  NTSTATUS s = sim::io::close(hObject);
  if (!NT_SUCCESS(s)) return fail(s);
  return TRUE;
}

// --- NT services

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
  (void)AllocationSize;
  (void)FileAttributes;
  (void)ShareAccess;
  (void)CreateOptions;
  (void)EaBuffer;
  (void)EaLength;
  if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
    return STATUS_INVALID_PARAMETER;
  if (CreateDisposition != FILE_OPEN) return STATUS_ACCESS_DENIED;
  const UNICODE_STRING* n = ObjectAttributes->ObjectName;
  std::wstring path(n->Buffer, n->Length / sizeof(WCHAR));
  return sim::io::create(path, DesiredAccess, FileHandle, IoStatusBlock);
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  (void)ApcContext;
  if (Event || ApcRoutine || !IoStatusBlock) return STATUS_INVALID_PARAMETER;
  if (!InputBuffer) InputBufferLength = 0;
  if (!OutputBuffer) OutputBufferLength = 0;
  return sim::io::device_control(FileHandle, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                 OutputBufferLength, IoStatusBlock);
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  (void)ApcContext;
  (void)ByteOffset;
  (void)Key;
  if (Event || ApcRoutine || !IoStatusBlock || (!Buffer && Length)) return STATUS_INVALID_PARAMETER;
  return sim::io::read(FileHandle, Buffer, Length, IoStatusBlock);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  (void)ApcContext;
  (void)ByteOffset;
  (void)Key;
  if (Event || ApcRoutine || !IoStatusBlock || (!Buffer && Length)) return STATUS_INVALID_PARAMETER;
  return sim::io::write(FileHandle, Buffer, Length, IoStatusBlock);
}

NTSTATUS NtClose(HANDLE Handle) { return sim::io::close(Handle); }

// --- SetupDi

static HDEVINFO get_class_devs(const GUID* ClassGuid, DWORD Flags) {
  if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE) || (Flags & DIGCF_ALLCLASSES)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  sim::Machine* m = sim::Machine::current();
  auto* set = new InfoSet();
  set->guid = *ClassGuid;
  if (m) {
    std::vector<std::wstring> enabled = m->interfaces(*ClassGuid, true);
    std::vector<std::wstring> all = (Flags & DIGCF_PRESENT) ? enabled : m->interfaces(*ClassGuid, false);
    for (auto& p : all) {
      set->paths.push_back(p);
      set->active.push_back(std::find(enabled.begin(), enabled.end(), p) != enabled.end());
    }
  }
  std::lock_guard<std::mutex> l(g_sets_mu);
  g_sets[set] = set;
  t_last_error = ERROR_SUCCESS;
  return set;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  (void)Enumerator;
  (void)hwndParent;
  return get_class_devs(ClassGuid, Flags);
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
  (void)Enumerator;
  (void)hwndParent;
  return get_class_devs(ClassGuid, Flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  (void)DeviceInfoData;
  InfoSet* set = find_set(DeviceInfoSet);
  if (!set) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!InterfaceClassGuid || !DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!IsEqualGUID(*InterfaceClassGuid, set->guid) || MemberIndex >= set->paths.size()) {
    t_last_error = ERROR_NO_MORE_ITEMS;
    return FALSE;
  }
  DeviceInterfaceData->InterfaceClassGuid = set->guid;
  DeviceInterfaceData->Flags = set->active[MemberIndex] ? SPINT_ACTIVE : 0;
  DeviceInterfaceData->Reserved = MemberIndex + 1;
  t_last_error = ERROR_SUCCESS;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  (void)DeviceInfoData;
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, WCHAR>(
      DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize, RequiredSize);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  (void)DeviceInfoData;
  return get_detail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, CHAR>(
      DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize, RequiredSize);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  InfoSet* set;
  {
    std::lock_guard<std::mutex> l(g_sets_mu);
    auto it = g_sets.find(DeviceInfoSet);
    if (it == g_sets.end()) {
      t_last_error = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    set = it->second;
    g_sets.erase(it);
  }
  delete set;
  return TRUE;
}

}  // extern "C"
