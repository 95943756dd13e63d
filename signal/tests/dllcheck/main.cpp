// Loads sigvox.dll as the applications do, resolves every registered export by ordinal and by
// undecorated name, checks that both give the same function, then runs each family's round trip.
#include <cstdio>

#include "dllcheck.h"

namespace {
// Keeps the table of families and judges the DLL against it. Static initialisers in the families'
// files fill the table through dllcheck_register, so it is ready when main starts. The exit code
// is 0 only if nothing failed.
constexpr int max_families = 8;
const dll_family *families[max_families];
// Constant initialisation sets this to zero before any registration runs, whatever order the
// files' initialisers take.
int family_count = 0;
}  // namespace

int dllcheck_register(const dll_family *family) {
  if (family_count < max_families) families[family_count++] = family;
  return family_count;
}

int main() {
  HMODULE dll = LoadLibraryA("sigvox.dll");
  if (dll == nullptr) {
    std::printf("cannot load sigvox.dll (error %lu)\n", GetLastError());
    return 1;
  }
  int faults = 0;
  for (int f = 0; f < family_count; ++f) {
    const dll_family *family = families[f];
    for (int i = 0; i < family->export_count; ++i) {
      const dll_export &e = family->exports[i];
      FARPROC by_name = GetProcAddress(dll, e.name);
      // MAKEINTRESOURCEA puts the ordinal in the low word of the name pointer, which
      // GetProcAddress takes as a lookup by number.
      FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
      if (by_name == nullptr || by_ordinal == nullptr || by_name != by_ordinal) {
        std::printf("FAIL %s: ordinal %d and name %s do not agree (%p, %p)\n", family->name, e.ordinal, e.name,
                    reinterpret_cast<void *>(by_ordinal), reinterpret_cast<void *>(by_name));
        ++faults;
      } else {
        std::printf("ok   %-24s @%d\n", e.name, e.ordinal);
      }
    }
    // The count spans the families: after one fault no further round trip runs, but later exports
    // are still compared.
    if (faults == 0) {
      const bool ok = family->round_trip(dll);
      std::printf("%s %s round trip\n", ok ? "ok  " : "FAIL", family->name);
      if (!ok) ++faults;
    }
  }
  FreeLibrary(dll);
  std::printf("%d families, %d faults\n", family_count, faults);
  // An empty table also fails, since nothing was checked.
  return faults == 0 && family_count > 0 ? 0 : 1;
}
