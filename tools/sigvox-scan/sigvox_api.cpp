// The linked library's entry points as a table, and release 2.6.0.0's from its own library.
#include "sigvox_api.h"

#include <dlfcn.h>

const sigvox_api &sigvox_linked() {
  static const sigvox_api api = {
      "linked",
      dtmf_open,
      dtmf_channel_open,
      dtmf_rcv,
      dtmf_get,
      dtmf_channel_close,
      dtmf_close,
      dtmf_sensitive,
      tone_open,
      tone_channel_open,
      tone_rcv,
      tone_channel_close,
      tone_close,
      callerid_open,
      callerid_channel_open,
      callerid_rcv,
      callerid_channel_close,
      callerid_close,
  };
  return api;
}

namespace {

constexpr const char *release_2600_file = "libsigvox_2600.so.1";

// The folder of the libsigvox.so this program runs with, with a trailing '/', or "".
std::string linked_folder() {
  // By name from the global scope: the library's own address, not a stub of the program's.
  void *f = dlsym(RTLD_DEFAULT, "dtmf_open");
  Dl_info info{};
  if (f == nullptr || dladdr(f, &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

template <typename Fn>
bool bind(void *library, const char *name, Fn *out, std::string *missing) {
  void *p = dlsym(library, name);
  if (p == nullptr) {
    *missing = name;
    return false;
  }
  *out = reinterpret_cast<Fn>(p);
  return true;
}

struct loaded_release {
  sigvox_api api{};
  std::string error;  // empty when loaded
};

loaded_release load_release_2600() {
  loaded_release r;
  // Local: its exports stay out of the program's scope, so the linked library keeps its own
  // names, and the release (linked to bind to itself) calls only itself.
  void *library = nullptr;
  const std::string beside = linked_folder();
  if (!beside.empty()) library = dlopen((beside + release_2600_file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) library = dlopen(release_2600_file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *why = dlerror();
    r.error = std::string("cannot load sigvox release 2.6.0.0 (") + release_2600_file +
              "): " + (why != nullptr ? why : "not found");
    return r;
  }
  sigvox_api &a = r.api;
  a.release = "2.6.0.0";
  std::string missing;
  const bool ok = bind(library, "dtmf_open", &a.dtmf_open, &missing) &&
                  bind(library, "dtmf_channel_open", &a.dtmf_channel_open, &missing) &&
                  bind(library, "dtmf_rcv", &a.dtmf_rcv, &missing) &&
                  bind(library, "dtmf_get", &a.dtmf_get, &missing) &&
                  bind(library, "dtmf_channel_close", &a.dtmf_channel_close, &missing) &&
                  bind(library, "dtmf_close", &a.dtmf_close, &missing) &&
                  bind(library, "dtmf_sensitive", &a.dtmf_sensitive, &missing) &&
                  bind(library, "tone_open", &a.tone_open, &missing) &&
                  bind(library, "tone_channel_open", &a.tone_channel_open, &missing) &&
                  bind(library, "tone_rcv", &a.tone_rcv, &missing) &&
                  bind(library, "tone_channel_close", &a.tone_channel_close, &missing) &&
                  bind(library, "tone_close", &a.tone_close, &missing) &&
                  bind(library, "callerid_open", &a.callerid_open, &missing) &&
                  bind(library, "callerid_channel_open", &a.callerid_channel_open, &missing) &&
                  bind(library, "callerid_rcv", &a.callerid_rcv, &missing) &&
                  bind(library, "callerid_channel_close", &a.callerid_channel_close, &missing) &&
                  bind(library, "callerid_close", &a.callerid_close, &missing);
  if (!ok) {
    r.error = std::string("sigvox release 2.6.0.0 (") + release_2600_file + ") has no " + missing;
    dlclose(library);
  }
  // Otherwise kept loaded for the life of the program.
  return r;
}

}  // namespace

const sigvox_api *sigvox_release_2600(std::string *error) {
  static const loaded_release release = load_release_2600();
  if (!release.error.empty()) {
    if (error != nullptr) *error = release.error;
    return nullptr;
  }
  return &release.api;
}
