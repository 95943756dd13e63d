// sigvox-scan's throughput: hours of 8000 Hz audio scanned per second of wall time, with one
// job and with one job per core, for one long recording (a single line, which one thread
// scans from start to end) and for a batch of short ones; the scaling is printed at the end.
// The recordings are synthesised into a temporary folder first: calls with digits, busy tone
// and caller ID over line noise, as A-law WAV.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fsk.h"
#include "scanner.h"
#include "synth.h"

namespace {

namespace fs = std::filesystem;

constexpr double long_minutes = 30;  // the long recording
constexpr int short_count = 120;     // the batch: 120 recordings of 30 s, an hour in all
constexpr double short_seconds = 30;

// About 30 s of a call: digits, busy tone, caller ID, quiet line.
std::vector<int16_t> one_call(uint32_t seed) {
  synth::track t;
  synth::dtmf_key key;
  key.level_dbm0 = -9;
  key.on_ms = 80;
  t.silence(700).dial("01632960983", key, 150).silence(1200);
  for (int i = 0; i < 8; ++i) t.tone(450, synth::dbm0_to_amplitude(-10), 350).silence(350);
  synth::fsk_modulator m(synth::bell202, synth::dbm0_to_amplitude(-13));
  m.silence(4800).transmission(synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}}));
  std::vector<int16_t> pcm = t.pcm();
  const std::vector<int16_t> cid = m.pcm();
  pcm.insert(pcm.end(), cid.begin(), cid.end());
  // Pads the call with zeros to 30 s x 8000 = 240000 samples, so every call has the same length
  // whatever the signalling before took.
  pcm.resize(static_cast<size_t>(short_seconds * 8000), 0);
  synth::track noise;
  // The noise is made after the padding and at the padded length, so the quiet tail carries line
  // noise too instead of digital silence.
  noise.samples(pcm.size()).mix_noise(synth::dbm0_to_amplitude(-50), seed);
  const std::vector<int16_t> n = noise.pcm();
  // The sum is formed as int and clamped before narrowing: 32767 + 100 stays 32767, where a bare
  // cast would wrap it to -32669.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(std::clamp(pcm[i] + n[i], -32768, 32767));
  return pcm;
}

// The samples go in as 16-bit and libsndfile encodes them to A-law on writing. A file that can't
// be opened ends the whole run, since no rate would mean anything without its recording.
void write_wav(const std::string &path, const std::vector<int16_t> &pcm) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_ALAW;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "bench_scan: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(f);
}

// Owns the temporary folder and the opened scan families for the life of the process. The hours
// are summed from the samples written, and they are the numerator of every rate.
struct corpus {
  fs::path dir;
  std::vector<std::string> long_one;
  std::vector<std::string> batch;
  double long_hours = 0;
  double batch_hours = 0;
  scan_options options;

  corpus() {
    // The process id keeps two runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("bench-scan-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::vector<int16_t> call = one_call(1);
    std::vector<int16_t> longer;
    // Appends whole calls until the length is reached: 14400000 samples wanted, 240000 per call,
    // so 60 copies of the same call and long_hours = 0.5.
    while (longer.size() < static_cast<size_t>(long_minutes * 60 * 8000))
      longer.insert(longer.end(), call.begin(), call.end());
    long_one.push_back((dir / "long.wav").string());
    write_wav(long_one[0], longer);
    long_hours = static_cast<double>(longer.size()) / 8000 / 3600;
    for (int i = 0; i < short_count; ++i) {
      // Seeds 2 to 121 give each recording its own noise, apart from seed 1 of the long one.
      const std::vector<int16_t> c = one_call(static_cast<uint32_t>(i + 2));
      batch.push_back((dir / ("call-" + std::to_string(i) + ".wav")).string());
      write_wav(batch.back(), c);
      batch_hours += static_cast<double>(c.size()) / 8000 / 3600;
    }
    for (const scan_module *m : scan_modules()) options.families.push_back(m);
    std::string error;
    // The families are opened once here, before any scan, and stay open across all benchmarks
    // until the destructor closes them.
    if (!scan_families_open(options, &error)) {
      std::fprintf(stderr, "bench_scan: %s\n", error.c_str());
      std::exit(1);
    }
  }
  ~corpus() {
    scan_families_close(options);
    // With an error code a failed removal is ignored; the throwing overload could end the process
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and destroyed at normal exit, after main has printed its table.
corpus &files() {
  static corpus c;
  return c;
}

// hardware_concurrency may return 0 when the count is unknown; that becomes 1.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Keys are the name and the jobs, as "batch 4" or "long all". The library may call a benchmark
// several times while it settles the iteration count; a later call overwrites the earlier entry.
std::map<std::string, double> rates;  // hours per second, by benchmark

void scan_all(benchmark::State &state, const std::vector<std::string> &paths, double hours, const char *what,
              const scan_options &options) {
  const unsigned jobs = state.range(0) == 0 ? cores() : static_cast<unsigned>(state.range(0));
  size_t events = 0;
  double wall = 0;
  for (auto _ : state) {
    // Timed by hand because the rate is needed as a plain number for the map, while a kIsRate
    // counter is divided by time only after the function returns. One hour of audio scanned 3
    // times in 1.5 s gives 2 h/s, or 7200 times real time.
    const auto start = std::chrono::steady_clock::now();
    scan_batch(paths, options, jobs, [&](size_t, file_result &r) {
      for (const line_result &l : r.lines) events += l.events.size();
    });
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["audio_h_per_s"] = benchmark::Counter(hours * iterations / wall);
  state.counters["x_realtime"] = benchmark::Counter(hours * 3600 * iterations / wall);
  state.counters["jobs"] = jobs;
  // Divided by the iterations, so it is the events of one pass and should not change with the
  // number of jobs.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events) / iterations);
  // Argument 0 is stored as "all", so main finds it without knowing the core count, and on four
  // cores it stays apart from "4".
  rates[std::string(what) + " " + (state.range(0) == 0 ? std::string("all") : std::to_string(jobs))] =
      hours * iterations / wall;
}

void BM_scan_long_recording(benchmark::State &state) {
  scan_all(state, files().long_one, files().long_hours, "long", files().options);
}
void BM_scan_batch_of_short_ones(benchmark::State &state) {
  scan_all(state, files().batch, files().batch_hours, "batch", files().options);
}
// The same batch with DTMF and tones only: how the scan itself scales when the caller-ID
// family is left out.
void BM_scan_batch_dtmf_and_tone_only(benchmark::State &state) {
  // A copy with a shorter family list. The families in it are neither opened nor closed here; the
  // corpus does both with its full list.
  scan_options options = files().options;
  options.families.clear();
  for (const scan_module *m : files().options.families) {
    if (std::string(m->name) != "callerid") options.families.push_back(m);
  }
  scan_all(state, files().batch, files().batch_hours, "dtmf+tone", options);
}

// Argument: jobs, 0 for one per core.
BENCHMARK(BM_scan_long_recording)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// Wall time sets the iteration count, as the calling thread's CPU time would leave out work done
// on other threads. The run with one job is the base for the scaling figures.
BENCHMARK(BM_scan_batch_of_short_ones)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_scan_batch_dtmf_and_tone_only)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Synthesises the recordings now, so that the first benchmark doesn't spend its time on it; bad
  // arguments have already returned by then.
  files();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nsigvox-scan throughput, hours of 8 kHz audio per second of wall time (%u cores):\n", cores());
  for (const char *what : {"long", "batch", "dtmf+tone"}) {
    const auto one = rates.find(std::string(what) + " 1");
    const auto all = rates.find(std::string(what) + " all");
    // A benchmark filter can leave either run out, and a scaling needs both.
    if (one == rates.end() || all == rates.end()) continue;
    std::printf("  %-38s one core %8.2f h/s   all cores %8.2f h/s   scaling %.2fx\n",
                std::string(what) == "long"    ? "one long recording (one line):"
                : std::string(what) == "batch" ? "a batch of short recordings:"
                                               : "the batch, DTMF and tones only:",
                one->second, all->second, all->second / one->second);
  }
  const auto one = rates.find("batch 1");
  if (one != rates.end()) {
    std::printf("  the batch by jobs:");
    for (unsigned j : {1u, 2u, 4u, 8u}) {
      const auto r = rates.find("batch " + std::to_string(j));
      // Job counts above the core count are run but not printed here: six cores show 1, 2 and 4,
      // then the "all" entry as 6.
      if (r != rates.end() && j <= cores()) std::printf("  %u: %.2fx", j, r->second / one->second);
    }
    const auto all = rates.find("batch all");
    if (all != rates.end()) std::printf("  %u: %.2fx", cores(), all->second / one->second);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
