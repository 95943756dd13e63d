// What a program that loads ZQ_USB_R into the simulated machine needs: the library's entry.
#pragma once

#include <ntdef.h>

struct _DRIVER_OBJECT;
extern "C" NTSTATUS KDriverEntry(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
