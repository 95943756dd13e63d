#include <setupapi.h>
#include <windows.h>
#include <winternl.h>
#include <wdm.h>
