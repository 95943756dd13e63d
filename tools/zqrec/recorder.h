// The recorder loop: between polls the box's frames run on; each poll tops up the play
// channel's FIFO, reads everything the record FIFO holds, splits it by line, decodes it and hands
// each line's samples to its WAV file and its listener, until the lines' recordings (and the
// play) have ended or the time limit is reached.
#ifndef ZQREC_RECORDER_H
#define ZQREC_RECORDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "box_app.h"
#include "line_listener.h"
#include "options.h"
#include "simulated_pc.h"

struct line_state {
  std::unique_ptr<line_listener> listener;
  wav_writer wav;
  std::vector<int16_t> pending;  // this read's samples of the line
  std::vector<uint8_t> played;   // what the box's sink received
};

struct recording {
  uint64_t limit = UINT64_MAX;  // line samples to record on each line; UINT64_MAX: until the end
  double expected_s = 0;        // how long the run should take, for the progress lines
  bool progress = false;
  std::vector<uint8_t> play;  // A-law samples to play onto `play_line`; empty for none
  int play_line = 0;
  bool trace = false;

  // What the run did.
  uint64_t stream_bytes = 0;  // record bytes read; even ones are line 0's
  uint64_t reads = 0;
  bool play_finished = true;  // the play line carried every sample (false: the run ended first)
};

// Runs the loop on a started recording (and play, when `r->play` is not empty); false with
// *error set when a read, a write or a WAV file failed.
bool record_lines(simulated_pc &pc, box_app &app, line_state (&line)[lines], recording *r, std::string *error);

#endif
