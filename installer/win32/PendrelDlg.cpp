// Pendrel's main dialog and about box. The install logic is in the core's Installer; this file
// holds the buttons, the system menu and the minimised icon.
#include "PendrelDlg.h"

#include "resource.h"

CAboutDlg::CAboutDlg(HWND parent) : ZqDialog(IDD_ABOUTBOX, parent) {}

CPendrelDlg::CPendrelDlg(Win32Platform& platform, HWND parent)
    : ZqDialog(IDD_PENDREL_DIALOG, parent),
      m_platform(platform),
      m_installer(platform),
      m_hIcon(LoadIconW(Instance(), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

void CPendrelDlg::DoDataExchange() {
  m_btnInstall = GetDlgItem(m_hWnd, IDC_INSTALL);
  m_btnUninstall = GetDlgItem(m_hWnd, IDC_UNINSTALL);
}

bool CPendrelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
  switch (message) {
  case WM_SYSCOMMAND:
    return OnSysCommand(static_cast<UINT>(wParam));
  case WM_PAINT:
    return OnPaint();
  case WM_QUERYDRAGICON:
    result = reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    return true;
  case WM_DESTROY:
    OnDestroy();
    return false;  // the dialog manager still cleans up after itself
  case WM_COMMAND:
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_INSTALL) {
      OnInstall();
      return true;
    }
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_UNINSTALL) {
      OnUninstall();
      return true;
    }
    break;
  default:
    break;
  }
  return ZqDialog::OnMessage(message, wParam, lParam, result);
}

BOOL CPendrelDlg::OnInitDialog() {
  ZqDialog::OnInitDialog();

  // The about box's entry in the system menu.
  wchar_t aboutMenu[128];
  if (LoadStringW(Instance(), IDS_ABOUTBOX, aboutMenu, sizeof aboutMenu / sizeof aboutMenu[0]) > 0) {
    HMENU menu = GetSystemMenu(m_hWnd, FALSE);
    if (menu != nullptr) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, aboutMenu);
    }
  }

  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  m_platform.SetOwner(m_hWnd);
  m_installer.OpenInstallLog();
  return TRUE;
}

bool CPendrelDlg::OnSysCommand(UINT nID) {
  if ((nID & 0xFFF0) != IDM_ABOUTBOX) return false;
  CAboutDlg about(m_hWnd);
  about.DoModal();
  return true;
}

// Minimised, the dialog draws its icon centred in the client area.
bool CPendrelDlg::OnPaint() {
  if (!IsIconic(m_hWnd)) return false;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const int cxIcon = GetSystemMetrics(SM_CXICON);
  const int cyIcon = GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(m_hWnd, &rect);
  const int x = (rect.right - rect.left - cxIcon + 1) / 2;
  const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(m_hWnd, &ps);
  return true;
}

HICON CPendrelDlg::OnQueryDragIcon() { return m_hIcon; }

void CPendrelDlg::OnInstall() {
  SetWindowTextW(m_btnInstall, L"Waiting ......");
  EnableWindow(m_btnInstall, FALSE);
  m_installer.OnInstall();
  EnableWindow(m_btnInstall, TRUE);
  SetWindowTextW(m_btnInstall, L"Install");
}

void CPendrelDlg::OnUninstall() {
  EnableWindow(m_btnUninstall, FALSE);
  m_installer.OnUninstall();
  EnableWindow(m_btnUninstall, TRUE);
}

void CPendrelDlg::OnDestroy() { m_installer.CloseInstallLog(); }
