// Pokes a running Pendrel, for screenshots and hand checks:
//   pendrel_poke wait    wait until the main dialog is up
//   pendrel_poke about   open the about box from the system menu
//   pendrel_poke close   close the about box if it is open, then the program
#include <cstdio>
#include <string>

#include "window_driver.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc == 2 ? argv[1] : L"";
  HWND dialog = drive::WaitForMainDialog(0);
  if (dialog == nullptr) {
    std::fprintf(stderr, "Pendrel's dialog was not found\n");
    return 1;
  }
  if (verb == L"wait") return 0;
  if (verb == L"about") {
    PostMessageW(dialog, WM_SYSCOMMAND, 0x10, 0);
    return drive::WaitForOwnedDialog(0, dialog, L"\x5173\x4E8E Pendrel") != nullptr ? 0 : 1;
  }
  if (verb == L"close") {
    if (HWND about = drive::WaitForOwnedDialog(0, dialog, L"\x5173\x4E8E Pendrel", 200)) {
      drive::Click(about, IDOK);
      drive::WaitGone(about);
    }
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    return drive::WaitGone(dialog) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: pendrel_poke wait|about|close\n");
  return 2;
}
