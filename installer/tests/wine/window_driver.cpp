// Finding and pressing Pendrel's windows from another process.
#include "window_driver.h"

#include <vector>

namespace drive {
namespace {

struct Search {
  DWORD pid;
  bool (*match)(HWND, HWND);
  HWND owner;
  HWND found;
};

BOOL CALLBACK Visit(HWND window, LPARAM param) {
  Search* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (search->pid != 0 && pid != search->pid) return TRUE;
  wchar_t cls[64] = L"";
  GetClassNameW(window, cls, 64);
  if (std::wstring(cls) != L"#32770") return TRUE;  // dialogs only
  if (!search->match(window, search->owner)) return TRUE;
  search->found = window;
  return FALSE;
}

bool IsMainDialog(HWND window, HWND) {
  return GetDlgItem(window, 1000) != nullptr && GetDlgItem(window, 1001) != nullptr;
}

bool IsMessageBox(HWND window, HWND owner) {
  return GetWindow(window, GW_OWNER) == owner && GetDlgItem(window, 0xFFFF) != nullptr;
}

std::wstring g_caption;
bool HasCaption(HWND window, HWND owner) { return GetWindow(window, GW_OWNER) == owner && Text(window) == g_caption; }

}  // namespace

HWND WaitForWindow(DWORD pid, bool (*match)(HWND, HWND), HWND owner, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    Search search = {pid, match, owner, nullptr};
    EnumWindows(&Visit, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    if (GetTickCount64() > end) return nullptr;
    Sleep(20);
  }
}

HWND WaitForMainDialog(DWORD pid, DWORD timeoutMs) { return WaitForWindow(pid, &IsMainDialog, nullptr, timeoutMs); }

HWND WaitForMessageBox(DWORD pid, HWND owner, DWORD timeoutMs) {
  return WaitForWindow(pid, &IsMessageBox, owner, timeoutMs);
}

HWND WaitForOwnedDialog(DWORD pid, HWND owner, const std::wstring& caption, DWORD timeoutMs) {
  g_caption = caption;
  return WaitForWindow(pid, &HasCaption, owner, timeoutMs);
}

std::wstring Text(HWND window) {
  if (window == nullptr) return L"(no window)";
  std::vector<wchar_t> text(4096, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           5000, &copied)) {
    return L"(no answer)";
  }
  return std::wstring(text.data());
}

std::wstring ControlText(HWND dialog, int id) { return Text(GetDlgItem(dialog, id)); }

void Click(HWND dialog, int id) { PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

bool WaitGone(HWND window, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (IsWindow(window)) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

std::string Utf8(const std::wstring& text) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  }
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

}  // namespace drive
