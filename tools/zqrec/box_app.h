// The application's side of the box: finds it by its device interface class, opens a handle
// and speaks the driver's protocol on it with the Win32 calls (DeviceIoControl, ReadFile,
// WriteFile), as a recording application on Windows does.
#ifndef ZQREC_BOX_APP_H
#define ZQREC_BOX_APP_H

#include <windows.h>

#include <cstdint>
#include <string>

class box_app {
public:
  box_app() = default;
  ~box_app();
  box_app(const box_app &) = delete;
  box_app &operator=(const box_app &) = delete;

  // The first box present; false with *error set when there is none or it cannot be opened.
  bool open_first(std::string *error);
  void close();
  const std::string &path() const { return path_; }

  // One control code without data; false with *error naming the code and the Win32 error.
  bool control(DWORD code, const char *name, std::string *error);
  // GET_VERSION: the driver edition's version byte.
  bool version(uint8_t *version, std::string *error);
  // A read that never waits: *got is what the record FIFO held, up to n bytes.
  bool read(uint8_t *buffer, DWORD n, DWORD *got, std::string *error);
  // Channel byte and samples for one play channel. All or nothing: false with *refused set
  // when the channel's FIFO has no room for all of them (try again later).
  bool write_channel(uint8_t channel, const uint8_t *samples, DWORD n, bool *refused, std::string *error);

private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
  uint8_t write_buffer_[1 + 32000]; // channel byte and at most one FIFO of samples
};

#endif
