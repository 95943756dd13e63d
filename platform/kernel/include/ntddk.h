// The kernel as a driver that includes the larger header sees it: the same declarations as wdm.h.
#pragma once

#include <wdm.h>
