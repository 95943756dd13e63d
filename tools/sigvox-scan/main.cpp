// sigvox-scan: reads a recording of one telephone line and prints what sigvox hears in it.
#include <sndfile.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan_module.h"

namespace {

constexpr int max_modules = 8;
const scan_module *modules[max_modules];
int module_count = 0;

const char *program = "sigvox-scan";

void usage(FILE *out) {
  std::fprintf(out,
               "usage: %s [options] FILE.wav\n"
               "Reads an 8000 Hz mono recording (16-bit PCM, A-law or u-law WAV) and prints each\n"
               "event that sigvox reports: seconds from the start, the family, the event.\n"
               "\n"
               "  --only NAME       run this family only (",
               program);
  for (int m = 0; m < module_count; ++m) std::fprintf(out, "%s%s", m ? ", " : "", modules[m]->name);
  std::fprintf(out,
               ")\n"
               "  --log             write sigvox's diagnostic log while scanning\n"
               "  --log-root DIR    ... under DIR (sets SIGVOX_LOG_ROOT)\n"
               "  -h, --help        this text\n");
  for (int m = 0; m < module_count; ++m) std::fputs(modules[m]->usage, out);
}

int fail_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  return 2;
}

// The library's log switch is a file in the current directory, looked at when a family opens:
// made for the opens when it is missing, and removed again afterwards.
class log_switch {
public:
  bool on(std::string *error) {
    if (std::FILE *f = std::fopen("signal_dbg.txt", "r")) {
      std::fclose(f);
      return true;
    }
    std::FILE *f = std::fopen("signal_dbg.txt", "w");
    if (f == nullptr) {
      *error = "cannot create signal_dbg.txt in the current directory to switch the log on";
      return false;
    }
    std::fclose(f);
    made_ = true;
    return true;
  }
  ~log_switch() {
    if (made_) std::remove("signal_dbg.txt");
  }

private:
  bool made_ = false;
};

bool supported(const SF_INFO &info, const char *path, std::string *error) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int sub = info.format & SF_FORMAT_SUBMASK;
  if (major != SF_FORMAT_WAV || (sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_ALAW && sub != SF_FORMAT_ULAW)) {
    *error = std::string(path) + ": not a 16-bit PCM, A-law or u-law WAV file";
    return false;
  }
  if (info.samplerate != 8000) {
    *error = std::string(path) + ": sample rate is " + std::to_string(info.samplerate) +
             " Hz; only 8000 Hz recordings can be scanned";
    return false;
  }
  if (info.channels != 1) {
    *error = std::string(path) + ": " + std::to_string(info.channels) +
             " channels; only mono recordings (one line) can be scanned";
    return false;
  }
  return true;
}

} // namespace

int scan_register(const scan_module *module) {
  if (module_count < max_modules) modules[module_count++] = module;
  return module_count;
}

void scan_event(const char *module, uint64_t sample, const char *event) {
  std::printf("%9.3f\t%s\t%s\n", static_cast<double>(sample) / scan_rate, module, event);
}

int main(int argc, char **argv) {
  const char *path = nullptr;
  const char *only = nullptr;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--log") == 0) {
      log = true;
      continue;
    }
    const bool takes_value = std::strcmp(a, "--log-root") == 0 || std::strcmp(a, "--only") == 0;
    if (takes_value && i + 1 >= argc) return fail_usage(std::string(a) + " needs a value");
    if (std::strcmp(a, "--only") == 0) {
      only = argv[++i];
      continue;
    }
    if (std::strcmp(a, "--log-root") == 0) {
      setenv("SIGVOX_LOG_ROOT", argv[++i], 1);
      log = true;
      continue;
    }
    int taken = 0;
    std::string error;
    for (int m = 0; m < module_count && taken == 0; ++m) taken = modules[m]->parse_option(argc, argv, i, &error);
    if (taken < 0) return fail_usage(error);
    if (taken > 0) {
      i += taken - 1;
      continue;
    }
    if (a[0] == '-' && a[1] != '\0') return fail_usage(std::string("unknown option ") + a);
    if (path != nullptr) return fail_usage("one recording at a time");
    path = a;
  }
  if (path == nullptr) return fail_usage("no recording given");

  std::vector<const scan_module *> active;
  for (int m = 0; m < module_count; ++m) {
    if (only == nullptr || std::strcmp(only, modules[m]->name) == 0) active.push_back(modules[m]);
  }
  if (active.empty()) return fail_usage(std::string("--only: no family named ") + only);

  SF_INFO info{};
  SNDFILE *file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", program, path, sf_strerror(nullptr));
    return 1;
  }
  std::string error;
  if (!supported(info, path, &error)) {
    sf_close(file);
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return 1;
  }

  {
    log_switch switch_file;
    if (log && !switch_file.on(&error)) {
      sf_close(file);
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
    for (const scan_module *m : active) {
      if (!m->open(&error)) {
        sf_close(file);
        std::fprintf(stderr, "%s: %s: %s\n", program, m->name, error.c_str());
        return 1;
      }
    }
  }

  std::vector<int16_t> chunk(4096);
  uint64_t at = 0;
  for (;;) {
    const sf_count_t n = sf_read_short(file, chunk.data(), static_cast<sf_count_t>(chunk.size()));
    if (n <= 0) break;
    for (const scan_module *m : active) m->feed(chunk.data(), static_cast<size_t>(n), at);
    at += static_cast<uint64_t>(n);
  }
  const int read_error = sf_error(file);
  for (const scan_module *m : active) m->finish(at);
  sf_close(file);
  if (read_error != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "%s: %s: read error after %" PRIu64 " samples: %s\n", program, path, at,
                 sf_error_number(read_error));
    return 1;
  }
  return 0;
}
