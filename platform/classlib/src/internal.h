// What the library's sources share among themselves.
#pragma once

#include <vdw.h>

VOID RunStaticConstructors();
VOID RunStaticDestructors();

// A counted request: neither PnP nor power.
inline BOOLEAN IsCountedMajor(UCHAR Major) { return Major != IRP_MJ_PNP && Major != IRP_MJ_POWER; }
