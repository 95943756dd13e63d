// What an application shares with the ZqUsb driver: the device interface class it opens the box
// by. The device-control codes of both driver editions are in ZqUsbIoctl.h beside it.
#pragma once

#include <ntdef.h>

// {49769AA9-7493-443B-A9C3-1EB6781F326D}
DEFINE_GUID(GUID_DEVINTERFACE_ZQUSB, 0x49769AA9, 0x7493, 0x443B, 0xA9, 0xC3, 0x1E, 0xB6, 0x78, 0x1F, 0x32, 0x6D);
