// The one place where sigvox-scan reaches the sigvox library: a table of the library's entry
// points. The families call the library only through such a table, so a scan can run on
// another build of the library that exports the same C interface (loaded at run time) by
// filling in a second table; nothing else in the tool changes.
#ifndef SIGVOX_SCAN_API_H
#define SIGVOX_SCAN_API_H

#include <cstdint>
#include <string>

#include "sigvox.h"

struct sigvox_api {
  const char *release;  // as --help and errors name it

  int32_t(SIGVOX_CALL *dtmf_open)(sigvox_device);
  int32_t(SIGVOX_CALL *dtmf_channel_open)(sigvox_device, int32_t *);
  int32_t(SIGVOX_CALL *dtmf_rcv)(int32_t, const int16_t *, int32_t);
  int32_t(SIGVOX_CALL *dtmf_get)(int32_t, char *, int32_t);
  int32_t(SIGVOX_CALL *dtmf_channel_close)(int32_t);
  void(SIGVOX_CALL *dtmf_close)(sigvox_device);
  int32_t(SIGVOX_CALL *dtmf_sensitive)(int32_t, int32_t);

  int32_t(SIGVOX_CALL *tone_open)(sigvox_device);
  int32_t(SIGVOX_CALL *tone_channel_open)(sigvox_device, int32_t *);
  int32_t(SIGVOX_CALL *tone_rcv)(int32_t, const int16_t *, int32_t);
  int32_t(SIGVOX_CALL *tone_channel_close)(int32_t);
  void(SIGVOX_CALL *tone_close)(sigvox_device);

  int32_t(SIGVOX_CALL *callerid_open)(sigvox_device);
  int32_t(SIGVOX_CALL *callerid_channel_open)(sigvox_device, int32_t, uint8_t *, int32_t *);
  int32_t(SIGVOX_CALL *callerid_rcv)(int32_t, const int16_t *, int32_t);
  int32_t(SIGVOX_CALL *callerid_channel_close)(int32_t);
  void(SIGVOX_CALL *callerid_close)(sigvox_device);
};

// The library this program is linked with.
const sigvox_api &sigvox_linked();

// Release 2.6.0.0 of the library, libsigvox_2600.so: loaded at the first call from the folder
// of the linked libsigvox.so (where both are installed), else by the usual library search.
// Null, with *error saying why, when it cannot be loaded.
const sigvox_api *sigvox_release_2600(std::string *error);

#endif
