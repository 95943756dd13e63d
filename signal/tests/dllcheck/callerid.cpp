// Caller-ID rows of the export table, and a message synthesised, fed in blocks and read back.
#include <cstdio>
#include <cstring>
#include <vector>

#include "dllcheck.h"
#include "fsk.h"
#include "sigvox.h"

namespace {

// Sends one synthesised message through the loaded DLL and requires it back exactly once, byte for
// byte, in the buffer given to callerid_channel_open. callerid_rcv returns 1 when that buffer
// holds a message, so the loop checks the bytes at that call and counts it. A static initialiser
// hands the rows and the round trip to dllcheck_register before main reads the table.
const dll_export callerid_exports[] = {
    {"callerid_open", 1},          {"callerid_channel_open", 2}, {"callerid_rcv", 3},
    {"callerid_channel_close", 4}, {"callerid_close", 5},
};

bool callerid_round_trip(HMODULE dll) {
  auto open = dll_function<decltype(&callerid_open)>(dll, "callerid_open");
  auto channel_open = dll_function<decltype(&callerid_channel_open)>(dll, "callerid_channel_open");
  auto rcv = dll_function<decltype(&callerid_rcv)>(dll, "callerid_rcv");
  auto channel_close = dll_function<decltype(&callerid_channel_close)>(dll, "callerid_channel_close");
  auto close = dll_function<decltype(&callerid_close)>(dll, "callerid_close");

  const std::vector<uint8_t> message =
      synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}});
  synth::fsk_modulator m(synth::v23, 4000);
  m.silence(200).transmission(message).silence(1024);
  const std::vector<int16_t> pcm = m.pcm();

  uint8_t buffer[256];
  // The 0xEE fill lets the buffer[255] test below prove that opening the channel cleared that
  // byte.
  std::memset(buffer, 0xEE, sizeof buffer);
  int32_t handle = -1;
  if (open(nullptr) != 1 || channel_open(nullptr, 0, buffer, &handle) != 1 || handle != SIGVOX_CALLERID_BASE ||
      buffer[255] != 0) {
    std::printf("callerid: open failed (handle %d)\n", handle);
    return false;
  }
  // A handle past the last slot must give -1, an unopened slot within the range -3, and a null
  // message buffer -4.
  if (rcv(handle + SIGVOX_CHANNELS, pcm.data(), 128) != -1 || rcv(handle + 1, pcm.data(), 128) != -3 ||
      channel_open(nullptr, 0, nullptr, &handle) != -4) {
    std::printf("callerid: argument checks failed\n");
    return false;
  }
  // Two blocks per call, as an application might pass them.
  int messages = 0;
  // A tail shorter than 256 samples is not fed: 1000 samples would give calls at 0, 256 and 512
  // only.
  for (size_t at = 0; at + 256 <= pcm.size(); at += 256) {
    const int32_t rc = rcv(handle, pcm.data() + at, 256);
    if (rc == 1) {
      ++messages;
      // The message starts at byte 0, and the buffer's last byte holds its length.
      if (std::memcmp(buffer, message.data(), message.size()) != 0 || buffer[255] != message.size()) {
        std::printf("callerid: wrong message bytes\n");
        return false;
      }
    } else if (rc != 0) {
      std::printf("callerid: callerid_rcv gave %d\n", rc);
      return false;
    }
  }
  const bool closed = channel_close(handle) == 1;
  close(nullptr);
  // Once closed, the slot must answer -3, as the never opened one did above.
  if (!closed || messages != 1 || rcv(handle, pcm.data(), 128) != -3) {
    std::printf("callerid: %d messages, expected 1 (or close failed)\n", messages);
    return false;
  }
  return true;
}

const dll_family callerid_family_check = {"callerid", callerid_exports,
                                          sizeof callerid_exports / sizeof callerid_exports[0], callerid_round_trip};
[[maybe_unused]] const int registered = dllcheck_register(&callerid_family_check);

}  // namespace
