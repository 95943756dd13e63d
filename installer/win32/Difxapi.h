// Our declarations of the three DIFxAPI entry points Pendrel uses (difxapi.dll, ANSI forms).
// difxapi.dll ships with driver packages, not with Windows, so it is loaded at run time.
#pragma once

#include <windows.h>

#include <cstdint>

namespace difx {

// Event numbers reported to the log callback.
enum Log : unsigned { kSuccess = 0, kInfo = 1, kWarning = 2, kError = 3 };

// Optional application association; Pendrel passes none.
struct InstallerInfoA {
  char* pApplicationId;
  char* pDisplayName;
  char* pProductName;
  char* pMfgName;
};

// The log callback is cdecl (the only convention on x64): event, error code, event text, the
// context given at registration. Called inside the install or removal call, in its thread.
using LogCallbackA = void(__cdecl*)(unsigned event, std::uint32_t error, const char* text, void* context);

using DriverPackageInstallAFn = DWORD(WINAPI*)(const char* infPath, DWORD flags, const InstallerInfoA* installerInfo,
                                               BOOL* needReboot);
using DriverPackageUninstallAFn = DWORD(WINAPI*)(const char* infPath, DWORD flags, const InstallerInfoA* installerInfo,
                                                 BOOL* needReboot);
using SetLogCallbackAFn = VOID(WINAPI*)(LogCallbackA callback, void* context);

constexpr const char kInstallName[] = "DriverPackageInstallA";
constexpr const char kUninstallName[] = "DriverPackageUninstallA";
constexpr const char kSetLogCallbackName[] = "DIFXAPISetLogCallbackA";

}  // namespace difx
