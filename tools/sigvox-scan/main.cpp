// sigvox-scan: reads recordings of telephone lines and prints what sigvox hears in them.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output.h"
#include "plot.h"
#include "scanner.h"

namespace {

namespace fs = std::filesystem;

// Turns the command line into a list of recordings and a scan_options, opens the signal families,
// scans the batch and hands each result to a scan_output. Folders are expanded into file names
// before anything is opened, so the batch size, the default layout and the numbers of pictures
// depend on the files found and not on the arguments. The order at the end matters: the families
// open while the log switch file exists, the CSV header goes out before the first result, and the
// families close after the batch. The exit status is 2 for a bad command line and 1 for a failure
// later on.
const char *program = "sigvox-scan";

// The family names and their option texts come from scan_modules(), so a module added there shows
// up in the help without a change here. The default for --jobs is worked out with the same
// expression main uses; hardware_concurrency() may return 0, hence the lower bound of 1.
void usage(FILE *out) {
  const auto &modules = scan_modules();
  std::fprintf(out,
               "usage: %s [options] FILE...\n"
               "       %s [options] --recursive FOLDER...\n"
               "Reads recordings of telephone lines and prints each event that sigvox reports:\n"
               "seconds from the start, the family, the event. A recording is any file libsndfile\n"
               "reads (WAV in its codecs, FLAC, Ogg Vorbis or Opus, MP3, ...) at any sample rate;\n"
               "other rates than 8000 Hz are resampled to it. Each channel is scanned as a line.\n"
               "\n"
               "  --channel N       scan channel N only (1 is the first)\n"
               "  -r, --recursive   scan the recordings in the folders given and their sub-folders\n"
               "  -j, --jobs N      scan N recordings at a time (default: one per core, here %u)\n"
               "  --format F        text (default), json (JSON Lines: one object per event) or csv\n"
               "  --plot FILE       a picture of each recording, FILE.svg or FILE.png: each line's\n"
               "                    level over time with a mark per event; in a batch the n-th\n"
               "                    recording's picture is named FILE-<n>-<its name>.svg|png\n"
               "  --no-progress     no progress bar (it is shown for batches on a terminal)\n"
               "  --only NAME       run this family only (",
               program, program, std::max(1u, std::thread::hardware_concurrency()));
  // Continues the bracket left open by the text above; the next text closes it.
  for (size_t m = 0; m < modules.size(); ++m) std::fprintf(out, "%s%s", m ? ", " : "", modules[m]->name);
  std::fprintf(out,
               ")\n"
               "  --release R       hear the recordings as sigvox release R does: current (the\n"
               "                    default) or 2.6.0.0, the earlier release (libsigvox_2600.so)\n"
               "  --log             write sigvox's diagnostic log while scanning (not with\n"
               "                    --release 2.6.0.0, which has no log)\n"
               "  --log-root DIR    ... under DIR (sets SIGVOX_LOG_ROOT)\n"
               "  -h, --help        this text\n");
  for (const scan_module *m : modules) std::fputs(m->usage, out);
  std::fprintf(out,
               "\n"
               "Several recordings are scanned in parallel and reported in the order given, each\n"
               "after a line '== FILE' (and '== FILE, channel N of M' per line of a recording with\n"
               "several channels), then a summary. A recording that cannot be read is reported and\n"
               "the others are scanned; the exit status is 1 when any failed, 2 for a bad option.\n"
               "JSON objects hold file, channel (1 is the first), seconds, sample (at 8000 Hz),\n"
               "family and event (the text line), then the event's fields: digit; result and\n"
               "meaning; for caller ID layout, date, number, name (or number_absent, name_absent),\n"
               "checksum_ok and bytes. The CSV has these as columns under a header line. Beside\n"
               "JSON or CSV the summary goes to stderr.\n"
               "\n"
               "Examples:\n"
               "  %s call.wav                        one recording, as text\n"
               "  %s --channel 2 meeting.flac        the second channel only\n"
               "  %s -r archive/ -j 4 --format json > events.jsonl\n"
               "  %s --format csv a.ogg b.mp3 > events.csv\n"
               "  %s --plot call.svg call.wav        and a picture of it\n"
               "  %s -r --plot pics/day.png archive/2026-12-30/\n",
               program, program, program, program, program, program);
}

// Returns the exit status for a bad command line, so that main can report and leave with a single
// return statement.
int fail_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  return 2;
}

// The library's log switch is a file in the current directory, looked at when a family opens:
// made for the opens when it is missing, and removed again afterwards.
class log_switch {
 public:
  // A file that is already there counts as switched on and leaves made_ false, so the destructor
  // does not delete a file the user put there. Otherwise an empty one is created and remembered as
  // ours.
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
  // Runs when the enclosing block in main ends, also on its early returns, so a file made here
  // does not outlive a failed open.
  ~log_switch() {
    if (made_) std::remove("signal_dbg.txt");
  }

 private:
  bool made_ = false;
};

// Accepts a decimal number from 1 to `most` that fills the whole string: "4x" fails because *end
// is 'x', "" because nothing was converted, "0" by the range. strtol reports overflow only through
// errno, which therefore has to be cleared first. *n is written even when the result is false.
bool positive(const char *v, long most, long *n) {
  char *end = nullptr;
  errno = 0;
  *n = std::strtol(v, &end, 10);
  return end != v && *end == '\0' && errno == 0 && *n >= 1 && *n <= most;
}

// The file-name extensions of the formats libsndfile reads, for picking recordings in folders.
std::set<std::string> audio_extensions() {
  // libsndfile names a single extension per major format, so other common spellings such as "wave"
  // and "aiff" are listed by hand. The set drops duplicates.
  std::set<std::string> out = {"wav", "wave", "aif", "aiff", "flac", "ogg", "oga", "opus", "mp3"};
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The format field is used both ways: it carries the index into the call and the format's code
    // back out.
    info.format = i;
    // "raw" is left out because headerless data cannot be opened without being told its rate,
    // channels and encoding.
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr &&
        std::strcmp(info.extension, "raw") != 0) {
      out.insert(info.extension);
    }
  }
  return out;
}

bool is_recording_name(const fs::path &p, const std::set<std::string> &extensions) {
  std::string ext = p.extension().string();
  // extension() includes the dot, so this drops names with no extension and names that end in a
  // bare dot. "CALL.WAV" goes on as ".WAV", loses the dot and is looked up as "wav".
  if (ext.size() < 2) return false;
  ext = ext.substr(1);
  // The unsigned char parameter matters: tolower is undefined for the negative values that a plain
  // char can hold for bytes from 0x80 up.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return extensions.count(ext) > 0;
}

// The recordings under a folder, in name order; folders linked from inside are not entered.
std::vector<std::string> recordings_in(const std::string &folder, std::string *error) {
  // Built on the first call and kept, so several folders on the command line ask libsndfile once.
  static const std::set<std::string> extensions = audio_extensions();
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form reports a folder that cannot be opened through ec instead of throwing.
  // Sub-folders without read permission are passed over and do not count as an error.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate code for the entry's own status: if it shared ec, one file that cannot be
    // examined would end the whole walk.
    std::error_code kind;
    if (it->is_regular_file(kind) && is_recording_name(it->path(), extensions)) out.push_back(it->path().string());
  }
  // The recordings found before the walk broke off are still returned along with the error; main
  // scans them and then exits with 1.
  if (ec) *error = folder + ": " + ec.message();
  // Directory order is unspecified. Sorting the full paths makes the order of results, and the
  // numbers in picture names, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A progress bar on stderr for batches when stderr is a terminal.
class progress_bar {
 public:
  explicit progress_bar(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {}
  // Draws the bar over its previous state on the same terminal line. Anything else printed to that
  // terminal needs clear() first, or it would land in the middle of the bar.
  void show(const batch_progress &p) {
    if (!on_) return;
    // Ten times a second is enough for the eye; the last state is always shown.
    const auto now = std::chrono::steady_clock::now();
    // The test on p.done lets the final state through however recently the bar was drawn.
    if (p.done < p.count && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    constexpr int width = 30;
    // With 5 of 20 recordings done this is 30 * 5 / 20 = 7, so 7 '#' are followed by 23 '.'. An
    // empty count gives 0 instead of a division by zero.
    const int filled = p.count ? static_cast<int>(width * p.done / p.count) : 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    // The carriage return goes back to the start of the line, and the escape sequence at the end
    // erases what a longer earlier text left behind.
    std::fprintf(stderr, "\r[%s] %zu/%zu recordings, %.2f h of audio, %.0f s\033[K", bar.c_str(), p.done, p.count,
                 p.seconds / 3600.0, elapsed);
    std::fflush(stderr);
    shown_ = true;
  }
  // Before anything else is printed on the terminal.
  void clear() {
    // Without a bar on the screen nothing is written, so a stderr that goes to a file gets no
    // escape sequences.
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> inputs;
  const char *only = nullptr;
  bool log = false;
  const char *log_option = nullptr;  // the option that asked for the log
  std::string release = "current";
  bool recursive = false;
  bool progress = true;
  long jobs = 0;
  scan_options options;
  output_format format = output_format::text;
  // Each argument is tried in turn as an option of the program, as an option of a module, and last
  // as the name of a recording. Checks that depend on several options wait until after the loop,
  // because options may come in any order.
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--log") == 0) {
      log = true;
      log_option = "--log";
      continue;
    }
    if (std::strcmp(a, "-r") == 0 || std::strcmp(a, "--recursive") == 0) {
      recursive = true;
      continue;
    }
    if (std::strcmp(a, "--no-progress") == 0) {
      progress = false;
      continue;
    }
    // The options that need a value are checked here once, so the branches below can read
    // argv[++i] without a test of their own. A new option with a value has to be added to this
    // list as well.
    const char *valued[] = {"--log-root", "--only", "--channel", "-j", "--jobs", "--format", "--plot", "--release"};
    bool takes_value = false;
    for (const char *v : valued) takes_value = takes_value || std::strcmp(a, v) == 0;
    if (takes_value && i + 1 >= argc) return fail_usage(std::string(a) + " needs a value");
    if (std::strcmp(a, "--only") == 0) {
      only = argv[++i];
      continue;
    }
    // Naming a log folder also switches the log on, so --log is not needed beside it.
    if (std::strcmp(a, "--log-root") == 0) {
      setenv("SIGVOX_LOG_ROOT", argv[++i], 1);
      log = true;
      log_option = "--log-root";
      continue;
    }
    if (std::strcmp(a, "--release") == 0) {
      release = argv[++i];
      if (release != "current" && release != "2.6.0.0") {
        return fail_usage("--release: '" + release + "' is not current or 2.6.0.0");
      }
      continue;
    }
    if (std::strcmp(a, "--channel") == 0) {
      long n = 0;
      // The upper limit keeps the number well inside an int for the cast below. positive() is
      // called with the advanced index, so argv[i] in the message is the value and not the option.
      if (!positive(argv[++i], 1 << 20, &n)) {
        return fail_usage(std::string("--channel: '") + argv[i] + "' is not a channel number (1 is the first)");
      }
      options.channel = static_cast<int>(n);
      continue;
    }
    if (std::strcmp(a, "-j") == 0 || std::strcmp(a, "--jobs") == 0) {
      // jobs stays 0 unless this option is given, since 0 itself is refused here; main later reads
      // 0 as one job per core.
      if (!positive(argv[++i], 4096, &jobs)) {
        return fail_usage(std::string(a) + ": '" + argv[i] + "' is not a number of jobs from 1 to 4096");
      }
      continue;
    }
    if (std::strcmp(a, "--format") == 0) {
      const std::string f = argv[++i];
      if (f == "text")
        format = output_format::text;
      else if (f == "json")
        format = output_format::json;
      else if (f == "csv")
        format = output_format::csv;
      else
        return fail_usage("--format: '" + f + "' is not text, json or csv");
      continue;
    }
    if (std::strcmp(a, "--plot") == 0) {
      options.plot = argv[++i];
      // Checked now so that a wrong ending stops the program before any scanning. Any name that
      // does not end in .svg would otherwise be written as PNG.
      if (!plot_kind_known(options.plot)) {
        return fail_usage("--plot: '" + options.plot + "' does not end in .svg or .png");
      }
      // The picture is drawn from the lines' levels. The same flag tells the end of main to
      // release the drawing libraries.
      options.level = true;
      continue;
    }
    int taken = 0;
    std::string error;
    // Modules are asked in order until one answers with something other than 0. A negative answer
    // is an error, 0 means the option is not theirs, and a positive one is the number of arguments
    // used, the option itself included.
    for (size_t m = 0; m < scan_modules().size() && taken == 0; ++m) {
      taken = scan_modules()[m]->parse_option(argc, argv, i, &error);
    }
    if (taken < 0) return fail_usage(error);
    if (taken > 0) {
      // The loop's own ++i accounts for one argument: with taken 2 at i = 3, i becomes 4 here and
      // 5 on the next round.
      i += taken - 1;
      continue;
    }
    // A lone "-" is not treated as an option and goes into the inputs like any name.
    if (a[0] == '-' && a[1] != '\0') return fail_usage(std::string("unknown option ") + a);
    inputs.emplace_back(a);
  }
  if (inputs.empty()) return fail_usage("no recording given");
  // Refused rather than ignored: a scan asked for a log would otherwise end without one.
  if (release == "2.6.0.0" && log) {
    return fail_usage(std::string(log_option) + ": sigvox release 2.6.0.0 has no diagnostic log");
  }

  // Selection comes after the option loop, so options of a family that --only leaves out are still
  // parsed and accepted. The order of options.families is the order in which the summary lists its
  // counts.
  for (const scan_module *m : scan_modules()) {
    if (only == nullptr || std::strcmp(only, m->name) == 0) options.families.push_back(m);
  }
  if (options.families.empty()) return fail_usage(std::string("--only: no family named ") + only);

  // Folders become the recordings in them, in name order.
  std::vector<std::string> paths;
  std::vector<std::string> walk_errors;
  for (const std::string &in : inputs) {
    std::error_code ec;
    // A path that does not exist is not a directory either, so it stays in the list and is left to
    // the scan to report; one wrong name does not stop the others.
    if (!fs::is_directory(in, ec)) {
      paths.push_back(in);
      continue;
    }
    if (!recursive) return fail_usage(in + " is a folder; --recursive scans the recordings in it");
    std::string error;
    const std::vector<std::string> found = recordings_in(in, &error);
    // Kept for after the loop, where a failed walk is printed but does not prevent the scan of
    // what was found.
    if (!error.empty()) walk_errors.push_back(error);
    paths.insert(paths.end(), found.begin(), found.end());
  }
  for (const std::string &e : walk_errors) std::fprintf(stderr, "%s: %s\n", program, e.c_str());
  // Can only happen when the inputs were folders, as any other input is added to the list
  // unchecked.
  if (paths.empty()) {
    std::fprintf(stderr, "%s: no recordings found in the folders given\n", program);
    return 1;
  }

  std::string error;
  if (release == "2.6.0.0") {
    options.api = sigvox_release_2600(&error);
    if (options.api == nullptr) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
  }
  {
    // The block sets the lifetime of the switch file: it has to be there while scan_families_open
    // runs, and it is gone before the batch starts.
    log_switch switch_file;
    if (log && !switch_file.on(&error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
    if (!scan_families_open(options, &error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
  }

  // Counted after folders are expanded: a folder holding one recording prints like a single file,
  // without headings, summary or progress bar.
  const bool batch = paths.size() > 1;
  scan_output out(format, options.families, batch, stdout, stderr);
  // The bar belongs to stderr, so redirecting the results with > leaves it visible.
  progress_bar bar(progress && batch && isatty(STDERR_FILENO));
  const bool stdout_terminal = isatty(STDOUT_FILENO);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  out.begin();
  scan_batch(
      paths, options, jobs > 0 ? static_cast<unsigned>(jobs) : cores,
      [&](size_t, file_result &r) {
        // Results printed on the same terminal would run into the bar, and so would a failure
        // message, which goes to stderr even when stdout is redirected.
        if (stdout_terminal || !r.error.empty()) bar.clear();
        out.recording(r);
      },
      [&](const batch_progress &p) { bar.show(p); });
  // Needed before end(), because the summary of a JSON or CSV batch goes to stderr, where the bar
  // is.
  bar.clear();
  out.end();
  scan_families_close(options);
  // Has to follow the last picture, and is skipped when no picture was asked for.
  if (options.level) plot_release();
  // A folder that could not be walked to its end counts as a failure even if each recording found
  // was scanned.
  return out.failed() || !walk_errors.empty() ? 1 : 0;
}
