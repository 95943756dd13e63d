// The DLL check's registration table: each family's file lists its exports and a round trip.
#ifndef SIGVOX_DLLCHECK_H
#define SIGVOX_DLLCHECK_H

#include <windows.h>

struct dll_export {
  const char *name;
  int ordinal;
};

struct dll_family {
  const char *name;
  const dll_export *exports;
  int export_count;
  // Runs the family through the loaded DLL; returns false (after printing why) on a fault.
  bool (*round_trip)(HMODULE dll);
};

int dllcheck_register(const dll_family *family);

// Looks an export up by name; the check has already proved that name and ordinal agree.
template <typename Fn>
Fn dll_function(HMODULE dll, const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

#endif
