// Both releases of the library in one test program: libsigvox.so and libsigvox_2600.so loaded
// side by side (each with its own family records), their exports reached through one table
// each, so that the same signal can go through both.
#ifndef SIGVOX_LIBRARY_PAIR_H
#define SIGVOX_LIBRARY_PAIR_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "sigvox.h"

struct sigvox_library {
  const char *name;
  void *handle = nullptr;
  decltype(&::dtmf_open) dtmf_open;
  decltype(&::dtmf_channel_open) dtmf_channel_open;
  decltype(&::dtmf_rcv) dtmf_rcv;
  decltype(&::dtmf_get) dtmf_get;
  decltype(&::dtmf_channel_close) dtmf_channel_close;
  decltype(&::dtmf_close) dtmf_close;
  decltype(&::dtmf_sensitive) dtmf_sensitive;
  decltype(&::tone_open) tone_open;
  decltype(&::tone_channel_open) tone_channel_open;
  decltype(&::tone_rcv) tone_rcv;
  decltype(&::tone_channel_close) tone_channel_close;
  decltype(&::tone_close) tone_close;
  decltype(&::tone_info_set) tone_info_set;
  decltype(&::callerid_open) callerid_open;
  decltype(&::callerid_channel_open) callerid_channel_open;
  decltype(&::callerid_rcv) callerid_rcv;
  decltype(&::callerid_channel_close) callerid_channel_close;
  decltype(&::callerid_close) callerid_close;
};

namespace library_pair_detail {
template <typename Fn>
void bind(void *handle, const char *symbol, Fn *out) {
  void *p = dlsym(handle, symbol);
  if (p == nullptr) {
    std::fprintf(stderr, "no %s in the library: %s\n", symbol, dlerror());
    std::abort();
  }
  *out = reinterpret_cast<Fn>(p);
}

inline sigvox_library load(const char *name, const char *path) {
  sigvox_library l;
  l.name = name;
  l.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
#define SIGVOX_BIND(f) bind(l.handle, #f, &l.f)
  SIGVOX_BIND(dtmf_open);
  SIGVOX_BIND(dtmf_channel_open);
  SIGVOX_BIND(dtmf_rcv);
  SIGVOX_BIND(dtmf_get);
  SIGVOX_BIND(dtmf_channel_close);
  SIGVOX_BIND(dtmf_close);
  SIGVOX_BIND(dtmf_sensitive);
  SIGVOX_BIND(tone_open);
  SIGVOX_BIND(tone_channel_open);
  SIGVOX_BIND(tone_rcv);
  SIGVOX_BIND(tone_channel_close);
  SIGVOX_BIND(tone_close);
  SIGVOX_BIND(tone_info_set);
  SIGVOX_BIND(callerid_open);
  SIGVOX_BIND(callerid_channel_open);
  SIGVOX_BIND(callerid_rcv);
  SIGVOX_BIND(callerid_channel_close);
  SIGVOX_BIND(callerid_close);
#undef SIGVOX_BIND
  return l;
}
}  // namespace library_pair_detail

// Loaded once for the program and kept (a library is never unloaded while its records live).
inline const sigvox_library &current_release() {
  static const sigvox_library l = library_pair_detail::load("current", SIGVOX_CURRENT_LIBRARY);
  return l;
}
inline const sigvox_library &release_2600() {
  static const sigvox_library l = library_pair_detail::load("2.6.0.0", SIGVOX_2600_LIBRARY);
  return l;
}

#endif
