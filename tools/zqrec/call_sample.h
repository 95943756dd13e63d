// A synthesised incoming call as a telephone line carries it to the box: ringing, the caller ID
// between the first and the second ring, the call answered, digits dialled, and busy tone when
// the far end hangs up. Line noise and mains hum lie under all of it.
#ifndef ZQREC_CALL_SAMPLE_H
#define ZQREC_CALL_SAMPLE_H

#include <cstdint>
#include <string>
#include <vector>

struct call_script {
  double lead_ms = 300;           // quiet line before the first ring
  std::string date = "12301530";  // caller ID: MMDDHHMM
  std::string number = "01632960983";
  std::string name = "A CALLER";
  std::string digits = "2580#";  // dialled once the call is answered
  uint32_t seed = 1;             // line noise
};

// The script of line 0 or 1 of the demo.
call_script demo_call(int line);

// 16-bit linear samples at 8000 Hz.
std::vector<int16_t> synthesise_call(const call_script &script);

#endif
