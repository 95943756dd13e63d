// Writing sigvox-scan's results.
#include "output.h"

#include <nlohmann/json.hpp>

namespace {

// Formats scan results as text, JSON Lines or CSV and adds up the totals for a closing summary.
// The caller runs begin() once, recording() for each file and end() last; recording() updates the
// totals, picks the writer for the format and then reports a failure on the error stream. The CSV
// header and rows share the column list built in the constructor, which is what keeps them
// aligned. Failures are collected as they come, for the summary and for failed().
std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? " | " : "") + lines[i];
  return out;
}

// A field's value as CSV text.
std::string value_text(const nlohmann::ordered_json &v) {
  // dump() would wrap a string in JSON quotes. Numbers and booleans have the same text in both
  // formats.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// JSON text of anything, with bytes that are not UTF-8 (a file name may hold such) replaced.
std::string dump(const nlohmann::ordered_json &j) {
  // The default error handler throws on invalid UTF-8, which would end the run over one file name.
  // The indent of -1 keeps an object on one line, as JSON Lines needs.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside the field is doubled: a "b" becomes "a ""b""" with the enclosing quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

scan_output::scan_output(output_format format, std::vector<const scan_module *> families, bool batch, std::FILE *out,
                         std::FILE *err)
    : format_(format),
      families_(std::move(families)),
      batch_(batch),
      out_(out),
      err_(err),
      reported_(families_.size(), 0) {
  // Families may share a column. It is kept once, at its first place: {digit} and {result, digit}
  // give digit, result.
  for (const scan_module *m : families_) {
    for (const char *c : m->columns) {
      bool have = false;
      for (const std::string &k : columns_) have = have || k == c;
      if (!have) columns_.emplace_back(c);
    }
  }
}

void scan_output::begin() {
  if (format_ != output_format::csv) return;
  std::string header = "file,channel,seconds,sample,family,event";
  for (const std::string &c : columns_) header += "," + c;
  std::fprintf(out_, "%s\n", header.c_str());
}

void scan_output::recording(const file_result &r) {
  files_ += 1;
  lines_ += r.lines.size();
  seconds_ += r.seconds;
  for (const line_result &l : r.lines) {
    // The counts are matched by position, so l.reported must follow the order of the families
    // given to the constructor.
    for (size_t f = 0; f < l.reported.size() && f < reported_.size(); ++f) reported_[f] += l.reported[f];
  }
  switch (format_) {
  case output_format::text:
    text(r);
    break;
  case output_format::json:
    json(r);
    break;
  case output_format::csv:
    csv(r);
    break;
  }
  // Flushed before the failure is written to the other stream, so that on a shared terminal the
  // message follows the recording's events.
  std::fflush(out_);
  // A recording can have both events and an error; what was found before the failure has already
  // been written above.
  if (!r.error.empty()) {
    std::fprintf(err_, "sigvox-scan: %s\n", r.error.c_str());
    std::fflush(err_);
    failures_.push_back(r.error);
  }
}

void scan_output::text(const file_result &r) {
  // With several channels each line gets its own heading, even outside a batch, and the plain file
  // heading is dropped.
  const bool several_lines = r.lines.size() > 1;
  if (batch_ && !several_lines) std::fprintf(out_, "== %s\n", r.path.c_str());
  for (const line_result &l : r.lines) {
    if (several_lines) {
      std::fprintf(out_, "== %s, channel %d of %d\n", r.path.c_str(), l.channel, r.channels);
    }
    for (const scan_event &e : l.events) {
      // An event with several lines of text repeats its time and family on each. Sample 12000 at
      // 8000 Hz prints as 1.500.
      for (const std::string &t : e.text) {
        std::fprintf(out_, "%9.3f\t%s\t%s\n", static_cast<double>(e.sample) / scan_rate, e.family, t.c_str());
      }
    }
    for (const std::string &s : l.summaries) std::fprintf(out_, "%s\n", s.c_str());
  }
  if (!r.plot.empty()) std::fprintf(out_, "picture: %s\n", r.plot.c_str());
}

void scan_output::json(const file_result &r) {
  for (const line_result &l : r.lines) {
    for (const scan_event &e : l.events) {
      nlohmann::ordered_json j;
      j["file"] = r.path;
      j["channel"] = l.channel;
      j["seconds"] = static_cast<double>(e.sample) / scan_rate;
      j["sample"] = e.sample;
      j["family"] = e.family;
      j["event"] = joined(e.text);
      // Copied last, so a field named like one of the fixed keys would replace that key's value.
      for (const auto &f : e.fields.items()) j[f.key()] = f.value();
      std::fprintf(out_, "%s\n", dump(j).c_str());
    }
  }
}

void scan_output::csv(const file_result &r) {
  for (const line_result &l : r.lines) {
    for (const scan_event &e : l.events) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(e.sample) / scan_rate);
      std::string row = csv_field(r.path) + "," + std::to_string(l.channel) + "," + seconds + "," +
                        std::to_string(e.sample) + "," + e.family + "," + csv_field(joined(e.text));
      for (const std::string &c : columns_) {
        // The comma is written even when the event lacks the field, so later values stay under
        // their headers. The contains() test is required: on a const object, operator[] must not
        // be given a missing key.
        row += ",";
        if (e.fields.contains(c)) row += csv_field(value_text(e.fields[c]));
      }
      std::fprintf(out_, "%s\n", row.c_str());
    }
  }
}

void scan_output::end() {
  if (!batch_) return;
  // Text goes on stdout after the results; beside JSON or CSV the summary keeps to stderr.
  std::FILE *to = format_ == output_format::text ? out_ : err_;
  std::fprintf(to, "== summary\n");
  // Failed recordings are part of files_: 10 files with 2 failures print as 8 scanned.
  std::fprintf(to, "files: %zu (%zu scanned, %zu failed)\n", files_, files_ - failures_.size(), failures_.size());
  std::fprintf(to, "audio: %.3f hours on %zu line%s\n", seconds_ / 3600.0, lines_, lines_ == 1 ? "" : "s");
  for (size_t f = 0; f < families_.size(); ++f) {
    std::fprintf(to, "%s: %llu\n", families_[f]->counted, static_cast<unsigned long long>(reported_[f]));
  }
  for (const std::string &f : failures_) std::fprintf(to, "failed: %s\n", f.c_str());
  std::fflush(to);
}
