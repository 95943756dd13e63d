// The application's side of the box: finds it by its device interface class, opens a handle
// and speaks the driver's protocol on it with the Win32 calls (DeviceIoControl, ReadFile,
// WriteFile), as a recording application on Windows does. Both driver editions answer the same
// protocol; the version byte tells them apart, and where they answer differently (a write that
// finds too little room) this class hides it.
#ifndef ZQREC_BOX_APP_H
#define ZQREC_BOX_APP_H

#include <windows.h>

#include <cstdint>
#include <string>

#include "ZqUsbIoctl.h"

// The driver edition behind a handle, as its version byte names it.
enum class driver_edition { unknown, kmdf, wdm };
driver_edition edition_of(uint8_t version);
// "ZqUsb, the KMDF edition" / "ZQ_USB_R, the WDM edition".
const char *edition_name(driver_edition edition);

class box_app {
 public:
  box_app() = default;
  ~box_app();
  box_app(const box_app &) = delete;
  box_app &operator=(const box_app &) = delete;

  // The first box present; false with *error set when there is none or it cannot be opened.
  // The WDM edition allows one handle at a time: open once and keep the handle.
  bool open_first(std::string *error);
  void close();
  const std::string &path() const { return path_; }

  // One control code without data; false with *error naming the code and the Win32 error.
  bool control(DWORD code, const char *name, std::string *error);
  // GET_VERSION: the driver edition's version byte. Also what write_channel goes by, so call
  // it before any write.
  bool version(uint8_t *version, std::string *error);
  driver_edition edition() const { return edition_; }
  // A read that never waits: *got is what the record FIFO held, up to n bytes.
  bool read(uint8_t *buffer, DWORD n, DWORD *got, std::string *error);
  // Channel byte and samples for one play channel. All or nothing: false with *refused set
  // when the channel's FIFO has no room for all of them (try again later). The KMDF edition
  // refuses such a write with an error, the WDM edition answers success with 0 bytes.
  bool write_channel(uint8_t channel, const uint8_t *samples, DWORD n, bool *refused, std::string *error);

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
  driver_edition edition_ = driver_edition::unknown;
  uint8_t write_buffer_[1 + ZQUSB_PLAY_FIFO_BYTES];  // channel byte and at most one FIFO of samples
};

#endif
