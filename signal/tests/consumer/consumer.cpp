// Builds against the installed header and library: opens a DTMF channel and feeds it silence.
#include <sigvox.h>

#include <cstdio>

int main() {
  int32_t handle = 0;
  if (dtmf_open(nullptr) != 1 || dtmf_channel_open(nullptr, &handle) != 1) return 1;
  int16_t block[102] = {};
  const int32_t waiting = dtmf_rcv(handle, block, 102);
  dtmf_close(nullptr);
  std::printf("handle %d, digits %d\n", handle, waiting);
  return (handle == SIGVOX_DTMF_BASE && waiting == 0) ? 0 : 1;
}
