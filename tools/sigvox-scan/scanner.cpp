// Scanning one recording line by line, and a batch of them over several threads.
#include "scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "plot.h"
#include "recording.h"

namespace {

// Runs recordings through the registered detector families and gathers events, summaries and
// levels for each line. scan_batch() hands files to worker threads, each of which calls
// scan_file(); that opens the recording, reserves channels from the shared line_slots and lets
// scan_lines() feed the chunks to every family. The families must be opened with
// scan_families_open() before any scan and closed after the last. The list kept here is a local
// static, so it exists as soon as the first family registers, whatever order the files are
// initialised in.
std::vector<const scan_module *> &registry() {
  static std::vector<const scan_module *> modules;
  return modules;
}

// One line being scanned: its families' channels and what they reported.
struct line_state {
  line_result result;
  std::vector<std::unique_ptr<scan_line>> families;
  double level_sum = 0;  // squares over the current level block
  size_t level_count = 0;

  void level(const int16_t *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      level_sum += static_cast<double>(s[i]) * s[i];
      if (++level_count == level_block) end_level_block();
    }
  }
  void end_level_block() {
    // A recording that ends exactly on a block border leaves nothing to average, and dividing by
    // zero is avoided.
    if (level_count == 0) return;
    // 0 dB is the power of a full-scale sine.
    constexpr double full_scale_power = 32768.0 * 32768.0 / 2.0;
    const double power = level_sum / static_cast<double>(level_count) / full_scale_power;
    // A steady sample value of 1000 has a power of 0.00186 and gives -27.3 dB. Digital silence
    // would give minus infinity, so the scale stops at -100. A short last block is divided by its
    // own count and stays comparable.
    result.level_db.push_back(static_cast<float>(power > 1e-10 ? 10.0 * std::log10(power) : -100.0));
    level_sum = 0;
    level_count = 0;
  }
};

// Scans the channels `wanted` (0-based) of an opened recording into r->lines.
void scan_lines(recording *rec, const std::vector<int> &wanted, const scan_options &options, file_result *r) {
  std::vector<line_state> lines(wanted.size());
  for (size_t l = 0; l < wanted.size(); ++l) {
    lines[l].result.channel = wanted[l] + 1;
    for (const scan_module *m : options.families) {
      std::string error;
      auto line = m->open_line(*options.api, &error);
      if (!line) {
        r->error = r->path + ": " + m->name + ": " + error;
        return;  // the channels opened so far close with `lines`
      }
      lines[l].families.push_back(std::move(line));
    }
  }
  std::vector<std::vector<int16_t>> chunk;
  uint64_t at = 0;
  std::string error;
  while (rec->read(&chunk, &error)) {
    const size_t n = chunk[0].size();
    for (size_t l = 0; l < lines.size(); ++l) {
      const int16_t *s = chunk[static_cast<size_t>(wanted[l])].data();
      for (auto &f : lines[l].families) f->feed(s, n, at, &lines[l].result.events);
      if (options.level) lines[l].level(s, n);
    }
    at += n;
  }
  // read() returns false both at the end and on an error. After an error the lines are still
  // finished below, so what was found up to there is kept beside the message.
  if (!error.empty()) r->error = r->path + ": " + error;
  for (line_state &line : lines) {
    line_result &res = line.result;
    for (auto &f : line.families) {
      // finish() can add events and counts, so the summary and the count are taken after it.
      f->finish(at, &res.events);
      res.summaries.push_back(f->summary());
      res.reported.push_back(f->reported());
    }
    line.families.clear();
    if (options.level) line.end_level_block();
    res.samples = at;
    // Each family appends its events chunk by chunk, so an early event of one family can stand
    // behind a later one of another. The stable sort puts them in time order and keeps the
    // families' order where times are equal.
    std::stable_sort(res.events.begin(), res.events.end(),
                     [](const scan_event &a, const scan_event &b) { return a.sample < b.sample; });
    r->lines.push_back(std::move(res));
  }
}

}  // namespace

int scan_register(const scan_module *module) {
  registry().push_back(module);
  return static_cast<int>(registry().size());
}

const std::vector<const scan_module *> &scan_modules() { return registry(); }

void line_slots::take(int n) {
  std::unique_lock<std::mutex> hold(lock_);
  // Takes all n at once or none, so two scans cannot each hold a part and wait for the other's. n
  // must not exceed the total, or the wait would never end; scan_file() sees to that by its group
  // size.
  freed_.wait(hold, [&] { return free_ >= n; });
  free_ -= n;
}

void line_slots::give(int n) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_ += n;
  }
  // Waiters may need different numbers, so all are woken and each checks for itself whether enough
  // is free.
  freed_.notify_all();
}

bool scan_families_open(const scan_options &options, std::string *error) {
  for (size_t i = 0; i < options.families.size(); ++i) {
    const scan_module *m = options.families[i];
    std::string e;
    if (!m->open(*options.api, &e)) {
      *error = std::string(m->name) + ": " + e;
      // Undoes the families opened before the one that failed.
      for (size_t j = 0; j < i; ++j) options.families[j]->close(*options.api);
      return false;
    }
  }
  return true;
}

void scan_families_close(const scan_options &options) {
  for (const scan_module *m : options.families) m->close(*options.api);
}

file_result scan_file(const std::string &path, const scan_options &options, line_slots *slots, size_t index,
                      size_t count) {
  file_result r;
  r.path = path;
  auto rec = std::make_unique<recording>();
  if (!rec->open(path, &r.error)) return r;
  r.rate = rec->rate();
  r.channels = rec->channels();
  r.format = rec->format();
  std::vector<int> wanted;
  if (options.channel > 0) {
    if (options.channel > r.channels) {
      r.error = path + ": --channel " + std::to_string(options.channel) + " asks for a channel that this " +
                std::to_string(r.channels) + "-channel recording does not have";
      return r;
    }
    wanted.push_back(options.channel - 1);
  } else {
    for (int c = 0; c < r.channels; ++c) wanted.push_back(c);
  }
  // More lines than the library has channels: one pass over the file per group of lines.
  const size_t group = static_cast<size_t>(slots->count());
  // With 8 slots and 20 wanted channels the passes cover 8, 8 and 4 lines. An error ends the
  // passes, but lines from earlier ones stay in the result.
  for (size_t first = 0; first < wanted.size() && r.error.empty(); first += group) {
    if (first > 0) {
      // A recording can only be read forwards, so each further pass opens the file anew.
      rec = std::make_unique<recording>();
      if (!rec->open(path, &r.error)) break;
    }
    const std::vector<int> part(wanted.begin() + static_cast<long>(first),
                                wanted.begin() + static_cast<long>(std::min(first + group, wanted.size())));
    // Slots are taken before scan_lines() opens channels and given back after it has closed them;
    // otherwise other threads could ask the library for more channels than it has.
    slots->take(static_cast<int>(part.size()));
    scan_lines(rec.get(), part, options, &r);
    slots->give(static_cast<int>(part.size()));
  }
  rec.reset();
  if (!r.lines.empty()) r.seconds = static_cast<double>(r.lines[0].samples) / scan_rate;
  if (!options.plot.empty() && r.error.empty()) {
    const std::string out = plot_name(options.plot, index, count, path);
    std::string error;
    if (plot_write(r, out, &error)) {
      r.plot = out;
    } else {
      r.error = error;
    }
  }
  if (!options.plot.empty()) {
    // Swapping with an empty vector frees the memory, which clear() would keep.
    for (line_result &l : r.lines) std::vector<float>().swap(l.level_db);  // drawn; not kept
  }
  return r;
}

void scan_batch(const std::vector<std::string> &paths, const scan_options &options, unsigned jobs,
                const std::function<void(size_t, file_result &)> &deliver,
                const std::function<void(const batch_progress &)> &tick) {
  const size_t n = paths.size();
  if (n == 0) return;
  line_slots slots;
  std::vector<std::optional<file_result>> results(n);
  std::mutex lock;
  std::condition_variable ready;
  batch_progress progress;
  progress.count = n;
  std::atomic<size_t> next{0};
  // At least one thread and no more than there are files: 8 jobs for 3 files start 3, and 0 jobs
  // start 1.
  const unsigned workers = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs ? jobs : 1, n)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // The atomic counter gives each index to one worker only.
      for (size_t i = next++; i < n; i = next++) {
        file_result r = scan_file(paths[i], options, &slots, i, n);
        {
          std::lock_guard<std::mutex> hold(lock);
          progress.done += 1;
          progress.seconds += r.seconds;
          results[i] = std::move(r);
        }
        ready.notify_all();
      }
    });
  }
  // Results are delivered in the order of paths on the calling thread; a file that finishes early
  // waits in its slot for those before it.
  for (size_t i = 0; i < n; ++i) {
    std::unique_lock<std::mutex> hold(lock);
    while (!results[i]) {
      if (tick) {
        ready.wait_for(hold, std::chrono::milliseconds(100));
        const batch_progress now = progress;
        // The callback runs on a copy and without the lock, so a slow one does not hold up workers
        // that want to store a result.
        hold.unlock();
        tick(now);
        hold.lock();
      } else {
        ready.wait(hold);
      }
    }
    file_result r = std::move(*results[i]);
    results[i].reset();
    const batch_progress now = progress;
    hold.unlock();
    deliver(i, r);
    if (tick) tick(now);
  }
  // The workers use this function's locals by reference, so they must have ended before it
  // returns.
  for (std::thread &t : threads) t.join();
}
