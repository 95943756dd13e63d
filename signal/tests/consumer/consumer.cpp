// Builds against the installed header and library: opens a DTMF channel and feeds it silence,
// then tells the two releases apart by a level that only release 2.6.0.0 takes for a tone
// (built with CONSUMER_RELEASE_2600 for that one).
#include <sigvox.h>

#include <cstdio>

int main() {
  int32_t handle = 0;
  if (dtmf_open(nullptr) != 1 || dtmf_channel_open(nullptr, &handle) != 1) return 1;
  int16_t block[102] = {};
  const int32_t waiting = dtmf_rcv(handle, block, 102);
  dtmf_close(nullptr);
  std::printf("handle %d, digits %d\n", handle, waiting);
  if (handle != SIGVOX_DTMF_BASE || waiting != 0) return 1;

  // 3 s of a steady level of 300: no tone for the current release's filters, a long tone for
  // release 2.6.0.0's level test, at the 150th call of 20 ms.
  int32_t tone = 0;
  if (tone_open(nullptr) != 1 || tone_channel_open(nullptr, &tone) != 1) return 1;
  int16_t level[160];
  for (int16_t &x : level) x = 300;
  int long_tone_at = 0;
  for (int call = 1; call <= 200 && long_tone_at == 0; ++call) {
    if (tone_rcv(tone, level, 160) == 1) long_tone_at = call;
  }
  tone_close(nullptr);
  std::printf("long tone at call %d\n", long_tone_at);
#ifdef CONSUMER_RELEASE_2600
  return long_tone_at == 150 ? 0 : 1;
#else
  return long_tone_at == 0 ? 0 : 1;
#endif
}
