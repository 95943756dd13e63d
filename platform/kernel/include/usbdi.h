// The USB driver interface: URBs, their status codes and the bus's internal control codes.
#pragma once

#include <usb.h>
#include <usbioctl.h>
