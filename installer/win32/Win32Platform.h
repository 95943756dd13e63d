// The installer core's view of the system, for real: files, the Windows directory, local time,
// message boxes, and DIFxAPI loaded at run time from difxapi.dll.
#pragma once

#include <windows.h>

#include "Difxapi.h"
#include "pendrel/installer.h"

class Win32Platform : public pendrel::Platform {
 public:
  Win32Platform() = default;
  ~Win32Platform() override;
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  // The window that owns the message boxes.
  void SetOwner(HWND owner) { m_owner = owner; }

  bool FileExists(const char* name) override;
  std::uint32_t GetWindowsDir(char* buffer, std::uint32_t size) override;
  std::uint32_t GetFullPath(const char* name, char* buffer, std::uint32_t size) override;
  pendrel::LogFile CreateLog(const char* path) override;
  void WriteLog(pendrel::LogFile log, const char* data, std::size_t size) override;
  void CloseLog(pendrel::LogFile log) override;
  void RemoveFile(const char* path) override;
  pendrel::LocalTime Now() override;
  bool DifxAvailable() override;
  void DifxSetLogCallback(pendrel::DifxLogCallbackFn callback, void* context) override;
  std::uint32_t DriverPackageInstall(const char* infPath, std::uint32_t flags) override;
  std::uint32_t DriverPackageUninstall(const char* infPath, std::uint32_t flags) override;
  void ShowMessage(const char* text) override;

 private:
  HWND m_owner = nullptr;
  HMODULE m_difxapi = nullptr;
  difx::DriverPackageInstallAFn m_install = nullptr;
  difx::DriverPackageUninstallAFn m_uninstall = nullptr;
  difx::SetLogCallbackAFn m_setLogCallback = nullptr;
};
