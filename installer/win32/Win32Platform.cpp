// The installer core's Platform over Win32 and a run-time loaded difxapi.dll.
#include "Win32Platform.h"

#include <io.h>

#include <string>
#include <vector>

namespace {

// The folder this program was started from, without a trailing backslash; empty if unknown.
std::wstring ProgramFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) break;
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
  std::wstring folder(path.data());
  const std::wstring::size_type slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

std::wstring SystemFolder() {
  wchar_t path[MAX_PATH];
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(path, n);
}

// Loads difxapi.dll by its full path in `folder`. Its own imports are searched in its folder and
// the system folder only, never in the current directory (which is the package's folder).
HMODULE LoadFrom(const std::wstring& folder) {
  if (folder.empty()) return nullptr;
  const std::wstring path = folder + L"\\difxapi.dll";
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system without the search flags: the altered search path starts in the DLL's folder.
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module;
}

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  // Through void(*)(), which converts to every function pointer type without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n);
  wide.resize(static_cast<std::size_t>(n - 1));
  return wide;
}

}  // namespace

Win32Platform::~Win32Platform() {
  if (m_difxapi != nullptr) {
    m_setLogCallback(nullptr, nullptr);
    FreeLibrary(m_difxapi);
  }
}

bool Win32Platform::FileExists(const char* name) { return _access(name, 0) == 0; }

std::uint32_t Win32Platform::GetWindowsDir(char* buffer, std::uint32_t size) {
  return GetWindowsDirectoryA(buffer, size);
}

std::uint32_t Win32Platform::GetFullPath(const char* name, char* buffer, std::uint32_t size) {
  return GetFullPathNameA(name, size, buffer, nullptr);
}

pendrel::LogFile Win32Platform::CreateLog(const char* path) {
  HANDLE file =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void Win32Platform::WriteLog(pendrel::LogFile log, const char* data, std::size_t size) {
  DWORD written = 0;
  WriteFile(log, data, static_cast<DWORD>(size), &written, nullptr);
}

void Win32Platform::CloseLog(pendrel::LogFile log) { CloseHandle(log); }

void Win32Platform::RemoveFile(const char* path) { DeleteFileA(path); }

pendrel::LocalTime Win32Platform::Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool Win32Platform::DifxAvailable() {
  if (m_difxapi != nullptr) return true;
  // The copy shipped beside the program first, then one installed in the system folder.
  HMODULE module = LoadFrom(ProgramFolder());
  if (module == nullptr) module = LoadFrom(SystemFolder());
  if (module == nullptr) return false;
  auto install = Entry<difx::DriverPackageInstallAFn>(module, difx::kInstallName);
  auto uninstall = Entry<difx::DriverPackageUninstallAFn>(module, difx::kUninstallName);
  auto setLogCallback = Entry<difx::SetLogCallbackAFn>(module, difx::kSetLogCallbackName);
  if (install == nullptr || uninstall == nullptr || setLogCallback == nullptr) {
    FreeLibrary(module);
    return false;
  }
  m_difxapi = module;
  m_install = install;
  m_uninstall = uninstall;
  m_setLogCallback = setLogCallback;
  return true;
}

void Win32Platform::DifxSetLogCallback(pendrel::DifxLogCallbackFn callback, void* context) {
  m_setLogCallback(callback, context);
}

std::uint32_t Win32Platform::DriverPackageInstall(const char* infPath, std::uint32_t flags) {
  BOOL needReboot = FALSE;  // not looked at
  return m_install(infPath, flags, nullptr, &needReboot);
}

std::uint32_t Win32Platform::DriverPackageUninstall(const char* infPath, std::uint32_t flags) {
  BOOL needReboot = FALSE;  // not looked at
  return m_uninstall(infPath, flags, nullptr, &needReboot);
}

void Win32Platform::ShowMessage(const char* text) {
  MessageBoxW(m_owner, Widen(text).c_str(), L"Pendrel", MB_ICONINFORMATION | MB_OK);
}
