// The modal-dialog layer.
#include "ZqDialog.h"

ZqDialog::ZqDialog(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

HINSTANCE ZqDialog::Instance() { return GetModuleHandleW(nullptr); }

INT_PTR ZqDialog::DoModal() {
  return DialogBoxParamW(Instance(), MAKEINTRESOURCEW(m_templateId), m_parent, &ZqDialog::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

BOOL ZqDialog::OnInitDialog() {
  DoDataExchange();
  return TRUE;
}

bool ZqDialog::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR& result) {
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(LOWORD(wParam));
    result = 0;
    return true;
  }
  return false;
}

void ZqDialog::EndDialog(INT_PTR result) { ::EndDialog(m_hWnd, result); }

INT_PTR CALLBACK ZqDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  ZqDialog* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<ZqDialog*>(lParam);
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    self->m_hWnd = hWnd;
    return self->OnInitDialog();
  }
  self = reinterpret_cast<ZqDialog*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  if (self == nullptr) return FALSE;  // messages before WM_INITDIALOG

  INT_PTR result = 0;
  const bool handled = self->OnMessage(message, wParam, lParam, result);
  if (message == WM_NCDESTROY) self->m_hWnd = nullptr;
  if (!handled) return FALSE;
  switch (message) {
  // These return their value directly; every other result goes through DWLP_MSGRESULT.
  case WM_QUERYDRAGICON:
  case WM_CTLCOLORMSGBOX:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORLISTBOX:
  case WM_CTLCOLORBTN:
  case WM_CTLCOLORDLG:
  case WM_CTLCOLORSCROLLBAR:
  case WM_CTLCOLORSTATIC:
  case WM_COMPAREITEM:
  case WM_VKEYTOITEM:
  case WM_CHARTOITEM:
    return result;
  default:
    SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
  }
}
