#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char *const program = "zqrec";

void usage(FILE *out) {
  std::fprintf(out,
               "usage: %s [options]\n"
               "Records both lines of a virtual voice box through the box driver on a simulated\n"
               "PC and prints what sigvox hears on each: DTMF digits, call-progress tones and\n"
               "caller-ID messages, with the line and the time. Each line's recording is written\n"
               "to OUT/line0.wav and OUT/line1.wav (8000 Hz, 16-bit).\n"
               "\n"
               "  --driver kmdf|wdm the driver edition the PC loads: ZqUsb (kmdf, the default)\n"
               "                    or ZQ_USB_R (wdm)\n"
               "  --line0 FILE      what line 0 carries: an 8000 Hz mono WAV file (16-bit PCM,\n"
               "  --line1 FILE      A-law or u-law); default: a synthesised incoming call\n"
               "  --out DIR         where the recordings go (default: the current directory)\n"
               "  --seconds S       stop after S seconds (default: when both lines have ended)\n"
               "  --play FILE       also play this WAV file onto a line and check that the box\n"
               "                    received exactly its samples\n"
               "  --play-line N     the line to play onto, 0 or 1 (default 0)\n"
               "  --realtime        run the machine's frame clock in real time (default: as\n"
               "                    fast as it goes, frame by frame)\n"
               "  --progress        show progress (default: on runs longer than 30 s)\n"
               "  --no-progress     never show progress\n"
               "  --trace           copy the driver's debugger output to stderr\n"
               "  -q, --quiet       print only the summary\n"
               "  -h, --help        this text\n"
               "Exit status: 0 done, 1 the road failed (no box, a refused request, a play check\n"
               "that did not hold), 2 a bad option or file.\n",
               program);
}

int fail_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  return 2;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

namespace {

bool parse_seconds(const char *v, double *out) {
  char *end = nullptr;
  errno = 0;
  const double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || errno != 0 || !(s > 0) || s > 86400) return false;
  *out = s;
  return true;
}

}  // namespace

int parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char **v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 1;
    } else if (a == "--driver") {
      if (!value(&v)) return fail_usage("--driver needs kmdf or wdm");
      if (std::strcmp(v, "kmdf") == 0)
        o->driver = driver_edition::kmdf;
      else if (std::strcmp(v, "wdm") == 0)
        o->driver = driver_edition::wdm;
      else
        return fail_usage(std::string("--driver: '") + v + "' is not kmdf or wdm");
    } else if (a == "--line0" || a == "--line1") {
      if (!value(&v)) return fail_usage(a + " needs a WAV file");
      o->source[a == "--line0" ? 0 : 1] = v;
    } else if (a == "--out") {
      if (!value(&v)) return fail_usage("--out needs a directory");
      o->out_dir = v;
    } else if (a == "--seconds") {
      if (!value(&v)) return fail_usage("--seconds needs a value");
      if (!parse_seconds(v, &o->seconds))
        return fail_usage(std::string("--seconds: '") + v + "' is not a number of seconds above 0");
    } else if (a == "--play") {
      if (!value(&v)) return fail_usage("--play needs a WAV file");
      o->play_file = v;
    } else if (a == "--play-line") {
      if (!value(&v)) return fail_usage("--play-line needs 0 or 1");
      if (std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0)
        return fail_usage(std::string("--play-line: '") + v + "' is not 0 or 1");
      o->play_line = v[0] - '0';
    } else if (a == "--realtime") {
      o->realtime = true;
    } else if (a == "--progress") {
      o->progress = 1;
    } else if (a == "--no-progress") {
      o->progress = 0;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else {
      return fail_usage("unknown argument '" + a + "'");
    }
  }
  return 0;
}
