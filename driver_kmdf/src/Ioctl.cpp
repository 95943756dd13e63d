// The device-control interface shared with the WDM edition.
#include "Private.h"

// ZqUsb_EvtIoDeviceControl and the handlers of the control codes are in ZqUsbIoctl.cpp.
