// What sigvox-scan prints: the events of each recording as text (the default), JSON Lines or
// CSV, failures as they come, and a batch's summary.
#ifndef SIGVOX_SCAN_OUTPUT_H
#define SIGVOX_SCAN_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "scanner.h"

enum class output_format { text, json, csv };

class scan_output {
 public:
  // batch: more than one recording, so each is named before its events and a summary ends
  // the output.
  scan_output(output_format format, std::vector<const scan_module *> families, bool batch, std::FILE *out,
              std::FILE *err);

  void begin();                          // the CSV header
  void recording(const file_result &r);  // its events, then its failure if it failed
  void end();                            // the batch's summary
  bool failed() const { return !failures_.empty(); }

 private:
  void text(const file_result &r);
  void json(const file_result &r);
  void csv(const file_result &r);

  output_format format_;
  std::vector<const scan_module *> families_;
  std::vector<std::string> columns_;  // the families' CSV columns
  bool batch_;
  std::FILE *out_;
  std::FILE *err_;
  // For the summary.
  size_t files_ = 0;
  size_t lines_ = 0;
  double seconds_ = 0;
  std::vector<uint64_t> reported_;
  std::vector<std::string> failures_;
};

// One CSV field as RFC 4180 writes it: quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string &s);

#endif
