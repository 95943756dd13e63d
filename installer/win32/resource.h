// Resource and control numbers of Pendrel.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_PENDREL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_INSTALL 1000
#define IDC_UNINSTALL 1001

// System-menu command of the about box (the system keeps the low four bits).
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
