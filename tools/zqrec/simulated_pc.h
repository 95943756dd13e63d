// The simulated PC zqrec runs on: a machine with one edition of the box driver installed, the
// virtual voice box plugged into its port 0, and the frame clock, which either runs on its own
// in real time or is stepped by the application between polls.
#ifndef ZQREC_SIMULATED_PC_H
#define ZQREC_SIMULATED_PC_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "box/voice_box.h"
#include "box_app.h"
#include "options.h"
#include "sim/machine.h"

class simulated_pc {
 public:
  // The machine on the stepped clock with the driver installed; `trace` copies the driver's
  // debugger output to stderr.
  simulated_pc(driver_edition driver, bool trace);
  simulated_pc(const simulated_pc &) = delete;
  simulated_pc &operator=(const simulated_pc &) = delete;

  // Loads the lines' recordings into the box and plugs it in; then, with `realtime`, lets the
  // clock run on its own. False with *error set when the box did not start.
  bool plug(const std::vector<int16_t> (&source)[lines], bool realtime, std::string *error);

  // The time between two polls: `frames` frames stepped, or as long slept on the real-time clock.
  void wait_frames(uint64_t frames);

  // A request that may wait on the bus (the WDM edition's stop waits up to 200 ms for the
  // stream's last transfer): on the stepped clock this thread steps the frames itself, so the
  // request goes to a thread of its own, and frames run only while it waits with a time-out, as
  // the bus runs on under a waiting request on a real PC. A request that waits for nothing steps
  // no frame.
  bool while_clock_runs(const std::function<bool()> &request);

  box::VoiceBox &box() { return vbox_; }

 private:
  bool trace_;  // first: the trace echo is set before the box and the machine are built
  bool realtime_ = false;
  // The box outlives the machine, which unplugs it when it shuts down.
  box::VoiceBox vbox_;
  sim::Machine machine_;
};

#endif
