// A stand-in difxapi.dll for Pendrel's tests under Wine. It installs nothing. Each call
//  - appends one line to the file named by PENDREL_DIFX_RECORD:
//      "<op> flags=0x<hex> info=<null|set> reboot=<null|set> inf=<path>\r\n"
//  - reports two events through the registered log callback (an INFO event without an error
//    code, then SUCCESS, or ERROR with the result as error code),
//  - returns a code from PENDREL_DIFX_RESULT, a comma-separated list (decimal or 0x hex) taken
//    one per call, the last one repeating; 0 when unset.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "Difxapi.h"

namespace {

difx::LogCallbackA g_callback = nullptr;
void* g_context = nullptr;
unsigned g_calls = 0;

std::uint32_t ChosenResult() {
  char value[256];
  const DWORD n = GetEnvironmentVariableA("PENDREL_DIFX_RESULT", value, sizeof value);
  if (n == 0 || n >= sizeof value) return 0;
  const char* p = value;
  std::uint32_t result = 0;
  for (unsigned i = 0; i <= g_calls; ++i) {
    char* end = nullptr;
    result = static_cast<std::uint32_t>(std::strtoul(p, &end, 0));
    if (*end != ',') break;
    p = end + 1;
  }
  ++g_calls;
  return result;
}

void Record(const char* op, const char* infPath, DWORD flags, const difx::InstallerInfoA* info,
            const BOOL* needReboot) {
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("PENDREL_DIFX_RECORD", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  char line[2 * MAX_PATH];
  const int size = std::snprintf(line, sizeof line, "%s flags=0x%lX info=%s reboot=%s inf=%s\r\n", op,
                                 static_cast<unsigned long>(flags), info ? "set" : "null", needReboot ? "set" : "null",
                                 infPath ? infPath : "(null)");
  if (size <= 0) return;
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(size < static_cast<int>(sizeof line) ? size : sizeof line - 1), &written,
            nullptr);
  CloseHandle(file);
}

DWORD Run(const char* op, const char* infPath, DWORD flags, const difx::InstallerInfoA* info, BOOL* needReboot) {
  Record(op, infPath, flags, info, needReboot);
  const std::uint32_t result = ChosenResult();
  if (g_callback != nullptr) {
    char text[2 * MAX_PATH];
    std::snprintf(text, sizeof text, "%s %s", op, infPath ? infPath : "(null)");
    g_callback(difx::kInfo, 0, text, g_context);
    if (result == 0) {
      g_callback(difx::kSuccess, 0, "done", g_context);
    } else {
      g_callback(difx::kError, result, "failed", g_context);
    }
  }
  if (needReboot != nullptr) *needReboot = FALSE;
  return result;
}

}  // namespace

extern "C" {

DWORD WINAPI DriverPackageInstallA(const char* infPath, DWORD flags, const difx::InstallerInfoA* info,
                                   BOOL* needReboot) {
  return Run("install", infPath, flags, info, needReboot);
}

DWORD WINAPI DriverPackageUninstallA(const char* infPath, DWORD flags, const difx::InstallerInfoA* info,
                                     BOOL* needReboot) {
  return Run("uninstall", infPath, flags, info, needReboot);
}

VOID WINAPI DIFXAPISetLogCallbackA(difx::LogCallbackA callback, void* context) {
  g_callback = callback;
  g_context = context;
}

}  // extern "C"
