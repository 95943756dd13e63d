// zqrec's command line: the options, their parser and the two ways of failing.
#ifndef ZQREC_OPTIONS_H
#define ZQREC_OPTIONS_H

#include <cstdio>
#include <string>

#include "box/wire.h"
#include "box_app.h"

extern const char *const program;  // "zqrec", the prefix of every message

constexpr int lines = box::kLines;

struct options {
  driver_edition driver = driver_edition::kmdf;  // the driver the simulated PC loads
  std::string source[lines];                     // WAV file per line, or empty for the synthesised call
  std::string out_dir = ".";
  std::string play_file;
  int play_line = 0;
  double seconds = 0;  // 0: until the recordings end
  bool realtime = false;
  bool trace = false;
  bool quiet = false;
  int progress = -1;  // -1: on long runs
};

void usage(FILE *out);

// A bad option or file: the message and a pointer to --help on stderr; returns 2.
int fail_usage(const std::string &message);

// The road failed: the message on stderr; returns 1.
int fail(const std::string &message);

// 0: parsed; 1: help printed; 2: error printed.
int parse(int argc, char **argv, options *o);

#endif
