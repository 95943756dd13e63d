// Pendrel's start-up: common controls, then the main dialog, modally, for the life of the program.
#include "PendrelApp.h"

#include <commctrl.h>

#include "PendrelDlg.h"
#include "Win32Platform.h"

BOOL CPendrelApp::InitInstance() {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  Win32Platform platform;
  CPendrelDlg dlg(platform);
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;

  // The dialog has ended: leave rather than run a message loop.
  return FALSE;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The program is started in the package's folder: keep that folder out of the DLL search.
  SetDllDirectoryW(L"");
  CPendrelApp app;
  app.InitInstance();
  return 0;
}
