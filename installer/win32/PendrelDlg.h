// Pendrel's main dialog (Install / Uninstall) and its about box.
#pragma once

#include "Win32Platform.h"
#include "ZqDialog.h"
#include "pendrel/installer.h"

class CAboutDlg : public ZqDialog {
 public:
  explicit CAboutDlg(HWND parent);
};

class CPendrelDlg : public ZqDialog {
 public:
  explicit CPendrelDlg(Win32Platform& platform, HWND parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

 private:
  bool OnSysCommand(UINT nID);
  bool OnPaint();
  HICON OnQueryDragIcon();
  void OnInstall();
  void OnUninstall();
  void OnDestroy();

  Win32Platform& m_platform;
  pendrel::Installer m_installer;
  HICON m_hIcon;
  HWND m_btnInstall = nullptr;
  HWND m_btnUninstall = nullptr;
};
