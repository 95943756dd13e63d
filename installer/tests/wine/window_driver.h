// Drives a running Pendrel from another process, the way a user would: finds its windows,
// presses buttons, reads the text of message boxes and closes them.
#pragma once

#include <windows.h>

#include <string>

namespace drive {

constexpr DWORD kWaitMs = 15000;

// Top-level window of process `pid` for which `match` is true, waiting up to `timeoutMs`.
HWND WaitForWindow(DWORD pid, bool (*match)(HWND window, HWND owner), HWND owner, DWORD timeoutMs = kWaitMs);

// Pendrel's main dialog (the dialog with the Install button) of `pid`; 0 for any process.
HWND WaitForMainDialog(DWORD pid, DWORD timeoutMs = kWaitMs);
// A message box (a dialog with a static text 0xFFFF) owned by `owner`.
HWND WaitForMessageBox(DWORD pid, HWND owner, DWORD timeoutMs = kWaitMs);
// A dialog owned by `owner` with the caption `caption`.
HWND WaitForOwnedDialog(DWORD pid, HWND owner, const std::wstring& caption, DWORD timeoutMs = kWaitMs);

// The window's text, asked of the window itself (works across processes).
std::wstring Text(HWND window);
std::wstring ControlText(HWND dialog, int id);
// Presses a button as a click would.
void Click(HWND dialog, int id);
// True once `window` is gone.
bool WaitGone(HWND window, DWORD timeoutMs = kWaitMs);

// Narrow and wide conversions of UTF-8 text.
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);

}  // namespace drive
