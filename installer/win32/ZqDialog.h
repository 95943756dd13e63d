// A small modal-dialog layer over the Win32 dialog manager: a C++ object per dialog, a message
// map as one virtual function, and the application object that runs the main dialog.
#pragma once

#include <windows.h>

class ZqDialog {
 public:
  ZqDialog(UINT templateId, HWND parent);
  virtual ~ZqDialog() = default;
  ZqDialog(const ZqDialog&) = delete;
  ZqDialog& operator=(const ZqDialog&) = delete;

  // Runs the dialog modally; returns the value given to EndDialog, or -1 when it could not start.
  INT_PTR DoModal();

 protected:
  // WM_INITDIALOG: binds the controls; TRUE lets the system set the focus.
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange() {}
  // The message map. Returns true when the message was handled and its result is in `result`;
  // false lets the dialog manager do its default work. The base ends the dialog on OK and Cancel.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);
  void EndDialog(INT_PTR result);

  static HINSTANCE Instance();

  HWND m_hWnd = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

  UINT m_templateId;
  HWND m_parent;
};

class ZqApp {
 public:
  virtual ~ZqApp() = default;
  // Runs the program; the program exits when it returns FALSE.
  virtual BOOL InitInstance() = 0;

  ZqDialog* m_pMainWnd = nullptr;
};
