// Every driver-facing header builds on its own and together with the others.
#include <ntddk.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <wdm.h>

#include "sim/machine.h"
