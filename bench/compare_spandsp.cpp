// sigvox beside spandsp: the same synthesised 8000 Hz signals through both libraries' detectors
// in one run. Prints, per detector and signal, samples per second, channels one core keeps up
// with in real time (samples per second / 8000) and the ratio sigvox / spandsp; the events each
// side found are shown so that a fast but deaf detector stands out.
//
// spandsp is used here only, as the yardstick; the library and the tools never link it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <spandsp.h>

#include "fsk.h"
#include "sigvox.h"
#include "synth.h"

namespace {

constexpr double rate = 8000.0;

// ---- signals -----------------------------------------------------------------------------

// Voiced syllables: a gliding pitch with harmonics shaped by two moving formants, 180 ms on
// and 70 ms between, over a little breath noise. Not speech, but it has speech's spread of
// energy across the DTMF band and its level changes, which is what the detectors see.
std::vector<double> speech_like(double seconds, double level_dbm0, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<double> out(n, 0.0);
  synth::noise breath(seed);
  const double peak = synth::dbm0_to_amplitude(level_dbm0);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = i / rate;
    const double syllable = std::fmod(t, 0.25);
    const double env = syllable < 0.18 ? std::sin(M_PI * syllable / 0.18) : 0.0;
    const double f0 = 120.0 + 40.0 * std::sin(2 * M_PI * 1.3 * t) + 20.0 * std::sin(2 * M_PI * 0.37 * t);
    phase += 2 * M_PI * f0 / rate;
    const double f1 = 500.0 + 250.0 * std::sin(2 * M_PI * 2.1 * t);
    const double f2 = 1500.0 + 600.0 * std::sin(2 * M_PI * 1.7 * t + 1.0);
    double v = 0.0;
    for (int h = 1; h * f0 < 3400.0; ++h) {
      const double f = h * f0;
      const double w = 1.0 / (1.0 + std::pow((f - f1) / 150.0, 2)) + 0.5 / (1.0 + std::pow((f - f2) / 200.0, 2));
      v += w * std::sin(h * phase) / h;
    }
    out[i] = peak * (0.8 * env * v + 0.02 * breath.gaussian());
  }
  return out;
}

std::vector<int16_t> to_pcm(const std::vector<double> &x) {
  std::vector<int16_t> pcm(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = std::lround(x[i]);
    pcm[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  return pcm;
}

// Sixteen keys, 60 ms on and 60 ms off, repeated: about 30 s of keying with silence between.
synth::track digits_track() {
  synth::track t;
  synth::dtmf_key key;
  key.level_dbm0 = -10.0;
  key.twist_db = 2.0;
  key.on_ms = 60.0;
  for (int i = 0; i < 8; ++i) t.dial("1234567890*#ABCD", key, 100.0).silence(500);
  return t;
}

std::vector<int16_t> signal_digits() { return digits_track().pcm(); }

std::vector<int16_t> signal_digits_over_speech() {
  const synth::track t = digits_track();
  std::vector<double> x = speech_like(t.duration_ms() / 1000.0 + 0.01, -16.0, 5);
  x.resize(t.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] += t.raw()[i];
  return to_pcm(x);
}

std::vector<int16_t> signal_speech() { return to_pcm(speech_like(30.0, -12.0, 9)); }

std::vector<int16_t> signal_noise() {
  synth::track t;
  t.silence(30000).mix_noise(synth::dbm0_to_amplitude(-15.0), 99);
  return t.pcm();
}

std::vector<int16_t> signal_callerid() {
  synth::fsk_modulator m(synth::bell202, 4000);
  for (int i = 0; i < 4; ++i) {
    m.silence(4000);
    m.transmission(synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}}));
    m.silence(8000);
  }
  return m.pcm();
}

// Busy tone (500 ms on and off), then dial tone, then a quiet line.
std::vector<int16_t> signal_tones() {
  synth::track t;
  const double a = synth::dbm0_to_amplitude(-12.0);
  for (int i = 0; i < 12; ++i) t.tone(450, a, 500).silence(500);
  t.tone(450, a, 6000).silence(6000);
  return t.pcm();
}

// ---- the runs ----------------------------------------------------------------------------

struct outcome {
  std::vector<double> samples_per_s;  // one per repetition
  long events = 0;                    // digits, messages or tone reports over one pass of the signal
  double median() const {
    if (samples_per_s.empty()) return 0.0;
    std::vector<double> v = samples_per_s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
};
std::map<std::string, outcome> results;

// --one-pass=NAME: the signal once through that run's detector and nothing else, so that
// callgrind --toggle-collect on the library's entry point counts instructions per sample.
const char *one_pass_name = nullptr;
bool one_pass_done = false;

// Feeds the signal over and over in blocks of `block`; `feed` returns the events of a block.
template <typename Feed>
void run_blocks(benchmark::State &state, const std::string &key, const std::vector<int16_t> &pcm, int block,
                Feed feed) {
  const size_t whole = pcm.size() / block * block;
  if (one_pass_name != nullptr) {
    long events = 0;
    for (size_t at = 0; at < whole; at += block) events += feed(pcm.data() + at, block);
    std::printf("%s: %zu samples, %ld events\n", key.c_str(), whole, events);
    one_pass_done = true;
    for (auto _ : state) {}
    return;
  }
  long events_first_pass = 0;
  bool first_pass = true;
  size_t at = 0;
  for (auto _ : state) {
    const long e = feed(pcm.data() + at, block);
    if (first_pass) events_first_pass += e;
    at += block;
    if (at == whole) {
      at = 0;
      first_pass = false;
    }
  }
  const double samples = static_cast<double>(state.iterations()) * block;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["channels_rt"] = benchmark::Counter(samples / rate, benchmark::Counter::kIsRate);
  results[key].events = events_first_pass;
}

void sigvox_dtmf(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm, int type) {
  dtmf_open(nullptr);
  int32_t handle = 0;
  dtmf_channel_open(nullptr, &handle);
  dtmf_sensitive(handle, type);
  char digits[129];
  run_blocks(state, key, *pcm, 102, [&](const int16_t *x, int n) -> long {
    dtmf_rcv(handle, x, n);
    return dtmf_get(handle, digits, 128);
  });
  dtmf_close(nullptr);
}

void spandsp_dtmf(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm) {
  long found = 0;
  dtmf_rx_state_t *rx = dtmf_rx_init(
      nullptr, [](void *user, const char *, int len) { *static_cast<long *>(user) += len; }, &found);
  run_blocks(state, key, *pcm, 102, [&](const int16_t *x, int n) -> long {
    const long before = found;
    dtmf_rx(rx, x, n);
    return found - before;
  });
  dtmf_rx_free(rx);
}

void sigvox_callerid(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm) {
  uint8_t buffer[256];
  callerid_open(nullptr);
  int32_t handle = 0;
  callerid_channel_open(nullptr, 0, buffer, &handle);
  run_blocks(state, key, *pcm, 128, [&](const int16_t *x, int n) -> long { return callerid_rcv(handle, x, n); });
  callerid_close(nullptr);
}

void spandsp_callerid(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm) {
  long found = 0;
  adsi_rx_state_t *rx = adsi_rx_init(
      nullptr, ADSI_STANDARD_CLASS,
      [](void *user, const uint8_t *, int len) {
        if (len > 0) *static_cast<long *>(user) += 1;
      },
      &found);
  run_blocks(state, key, *pcm, 128, [&](const int16_t *x, int n) -> long {
    const long before = found;
    adsi_rx(rx, x, n);
    return found - before;
  });
  adsi_rx_free(rx);
}

void sigvox_tone(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm) {
  tone_open(nullptr);
  int32_t handle = 0;
  tone_channel_open(nullptr, &handle);
  run_blocks(state, key, *pcm, 160,
             [&](const int16_t *x, int n) -> long { return tone_rcv(handle, x, n) != 0 ? 1 : 0; });
  tone_close(nullptr);
}

void spandsp_tone(benchmark::State &state, std::string key, const std::vector<int16_t> *pcm) {
  long found = 0;
  // The usual North American and European call-progress tones: dial, ringback, busy.
  super_tone_rx_descriptor_t *desc = super_tone_rx_make_descriptor(nullptr);
  const int dial = super_tone_rx_add_tone(desc);
  super_tone_rx_add_element(desc, dial, 350, 440, 3000, 0);
  const int ringback = super_tone_rx_add_tone(desc);
  super_tone_rx_add_element(desc, ringback, 440, 480, 1800, 2200);
  super_tone_rx_add_element(desc, ringback, 0, 0, 3800, 4200);
  const int busy = super_tone_rx_add_tone(desc);
  super_tone_rx_add_element(desc, busy, 480, 620, 400, 600);
  super_tone_rx_add_element(desc, busy, 0, 0, 400, 600);
  const int busy_eu = super_tone_rx_add_tone(desc);
  super_tone_rx_add_element(desc, busy_eu, 450, 0, 400, 600);
  super_tone_rx_add_element(desc, busy_eu, 0, 0, 400, 600);
  const int dial_eu = super_tone_rx_add_tone(desc);
  super_tone_rx_add_element(desc, dial_eu, 450, 0, 3000, 0);
  super_tone_rx_state_t *rx = super_tone_rx_init(
      nullptr, desc,
      [](void *user, int code, int, int) {
        if (code >= 0) *static_cast<long *>(user) += 1;
      },
      &found);
  run_blocks(state, key, *pcm, 160, [&](const int16_t *x, int n) -> long {
    const long before = found;
    super_tone_rx(rx, x, n);
    return found - before;
  });
  super_tone_rx_free(rx);
  super_tone_rx_free_descriptor(desc);
}

// Keeps each repetition's rate for the table and shows the usual lines.
class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      outcome &o = results[r.run_name.str()];
      if (r.run_type == Run::RT_Iteration) {
        o.samples_per_s.push_back(it->second.value);
      } else if (r.aggregate_name == "median") {
        o.samples_per_s.assign(1, it->second.value);  // shown without its repetitions
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::vector<benchmark::internal::Benchmark *> registered;

template <typename... Args>
void register_run(const char *name, Args... args) {
  registered.push_back(benchmark::RegisterBenchmark(name, args...));
}

struct row {
  std::string label;   // detector and signal
  std::string ours;    // benchmark name of the sigvox run
  std::string theirs;  // benchmark name of the spandsp run
};

}  // namespace

int main(int argc, char **argv) {
  std::string filter_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--one-pass=", 0) == 0) {
      one_pass_name = argv[i] + 11;
      filter_arg = std::string("--benchmark_filter=^") + one_pass_name + "(/iterations:1)?$";
      argv[i] = filter_arg.data();
    }
  }
  static const std::vector<int16_t> digits = signal_digits();
  static const std::vector<int16_t> over_speech = signal_digits_over_speech();
  static const std::vector<int16_t> speech = signal_speech();
  static const std::vector<int16_t> noise = signal_noise();
  static const std::vector<int16_t> cid = signal_callerid();
  static const std::vector<int16_t> tones = signal_tones();

  struct dtmf_signal {
    const char *name;
    const std::vector<int16_t> *pcm;
  };
  const dtmf_signal dtmf_signals[] = {
      {"digits", &digits}, {"digits_over_speech", &over_speech}, {"speech", &speech}, {"noise", &noise}};
  std::vector<row> rows;
  for (const dtmf_signal &sig : dtmf_signals) {
    const std::string theirs = std::string("spandsp/dtmf_rx/") + sig.name;
    register_run(theirs.c_str(), spandsp_dtmf, theirs, sig.pcm);
    for (int type : {1, 0, 2, 3}) {
      const std::string ours = std::string("sigvox/dtmf_type") + std::to_string(type) + "/" + sig.name;
      register_run(ours.c_str(), sigvox_dtmf, ours, sig.pcm, type);
      rows.push_back({std::string("DTMF type ") + std::to_string(type) + (type == 1 ? " (default), " : ", ") + sig.name,
                      ours, theirs});
    }
  }
  register_run("spandsp/adsi_rx_class/callerid", spandsp_callerid, std::string("spandsp/adsi_rx_class/callerid"), &cid);
  register_run("sigvox/callerid/callerid", sigvox_callerid, std::string("sigvox/callerid/callerid"), &cid);
  rows.push_back({"caller ID (adsi_rx CLASS)", "sigvox/callerid/callerid", "spandsp/adsi_rx_class/callerid"});
  register_run("spandsp/super_tone_rx/tones", spandsp_tone, std::string("spandsp/super_tone_rx/tones"), &tones);
  register_run("sigvox/tone/tones", sigvox_tone, std::string("sigvox/tone/tones"), &tones);
  rows.push_back({"call-progress tones (super_tone_rx)", "sigvox/tone/tones", "spandsp/super_tone_rx/tones"});

  if (one_pass_name != nullptr) {
    for (benchmark::internal::Benchmark *b : registered) b->Iterations(1);
  }
  // Unless told otherwise: five repetitions of every run in random order, so that the machine's
  // drift over the minute the table takes falls on both columns alike, and the medians.
  std::vector<char *> args(argv, argv + argc);
  bool repetitions_given = false;
  for (char *a : args) repetitions_given = repetitions_given || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  if (!repetitions_given && one_pass_name == nullptr) {
    args.push_back(repetitions);
    args.push_back(interleaving);
    args.push_back(aggregates);
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (one_pass_name != nullptr) return one_pass_done ? 0 : 1;

  std::printf("\n%-44s %12s %9s %12s %9s %7s %6s %6s\n", "detector, signal", "sigvox", "chan/core", "spandsp",
              "chan/core", "ratio", "found", "theirs");
  for (const row &r : rows) {
    const auto a = results.find(r.ours);
    const auto b = results.find(r.theirs);
    if (a == results.end() || b == results.end() || a->second.median() <= 0 || b->second.median() <= 0) {
      continue;  // filtered out
    }
    const double x = a->second.median();
    const double y = b->second.median();
    std::printf("%-44s %12.3g %9.0f %12.3g %9.0f %7.2f %6ld %6ld\n", r.label.c_str(), x, x / rate, y, y / rate, x / y,
                a->second.events, b->second.events);
  }
  return 0;
}
