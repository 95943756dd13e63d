/*
 * Finds the voice box through SetupAPI, opens it and carries control codes, reads and writes over
 * one synchronous handle. Opening turns the interface class into a device path and the path into
 * the handle that the other calls use. Asking for the version also stores the driver edition,
 * which write_channel needs to tell a full FIFO from a real failure. Failures come back as false
 * with a message, except a refused write, which sets a flag instead.
 */
#include "box_app.h"

#include <setupapi.h>

#include <cstring>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbPublic.h"

namespace {

std::string win32_error(const char *what) {
  return std::string(what) + " failed (Win32 error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

// An unlisted byte gives unknown, and then neither of write_channel's refusal rules applies: a
// full FIFO is reported as an error.
driver_edition edition_of(uint8_t version) {
  switch (version) {
  case ZQ_USB_R_KMDF_VERSION:
    return driver_edition::kmdf;
  case ZQ_USB_R_WDM_VERSION:
    return driver_edition::wdm;
  default:
    return driver_edition::unknown;
  }
}

const char *edition_name(driver_edition edition) {
  switch (edition) {
  case driver_edition::kmdf:
    return "ZqUsb, the KMDF edition";
  case driver_edition::wdm:
    return "ZQ_USB_R, the WDM edition";
  default:
    return "an unknown driver edition";
  }
}

box_app::~box_app() { close(); }

bool box_app::open_first(std::string *error) {
  HDEVINFO set =
      SetupDiGetClassDevsA(&GUID_DEVINTERFACE_ZQUSB, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    *error = win32_error("SetupDiGetClassDevs");
    return false;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // Index 0 asks for the first interface in the set; further boxes are not looked at.
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_ZQUSB, 0, &data)) {
    *error = "no voice box is present (no device interface of class {49769AA9-7493-443B-A9C3-1EB6781F326D})";
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  DWORD need = 0;
  // Called without a buffer only to learn the size. It is expected to fail, so its result is
  // ignored and need carries the answer.
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
  // Never smaller than the structure itself, so setting cbSize stays inside the storage even if
  // need is still 0.
  std::vector<uint8_t> storage(
      need > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? need : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
  auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
  // SetupAPI wants the size of the fixed structure here, not of the whole buffer with the path
  // behind it.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  const BOOL ok =
      SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(storage.size()), nullptr, nullptr);
  if (!ok) {
    *error = win32_error("SetupDiGetDeviceInterfaceDetail");
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  path_ = detail->DevicePath;
  SetupDiDestroyDeviceInfoList(set);

  // Share mode 0 asks for sole use of the device. Without the overlapped flag each later call
  // finishes before it returns, which is why null OVERLAPPED pointers and buffers on the stack are
  // enough.
  handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    const bool denied = GetLastError() == ERROR_ACCESS_DENIED;
    *error = win32_error(("CreateFile " + path_).c_str());
    if (denied) *error += ": is the box open in another program? (the WDM edition allows one handle at a time)";
    return false;
  }
  return true;
}

// Resetting the handle makes a repeated call harmless, so the destructor can follow an explicit
// close.
void box_app::close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool box_app::control(DWORD code, const char *name, std::string *error) {
  DWORD returned = 0;
  if (!DeviceIoControl(handle_, code, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    *error = win32_error(name);
    return false;
  }
  return true;
}

bool box_app::version(uint8_t *version, std::string *error) {
  DWORD returned = 0;
  uint8_t out[ZQ_USB_R_VERSION_BYTES] = {};
  if (!DeviceIoControl(handle_, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, out, sizeof out, &returned, nullptr) ||
      returned != sizeof out) {
    *error = win32_error("GET_VERSION");
    return false;
  }
  *version = out[0];
  edition_ = edition_of(out[0]);
  return true;
}

bool box_app::read(uint8_t *buffer, DWORD n, DWORD *got, std::string *error) {
  *got = 0;
  if (!ReadFile(handle_, buffer, n, got, nullptr)) {
    *error = win32_error("ReadFile");
    return false;
  }
  return true;
}

bool box_app::write_channel(uint8_t channel, const uint8_t *samples, DWORD n, bool *refused, std::string *error) {
  *refused = false;
  // Leaves one byte for the channel number in front and keeps the copy inside the buffer.
  if (n > sizeof write_buffer_ - 1) n = sizeof write_buffer_ - 1;
  write_buffer_[0] = channel;
  std::memcpy(write_buffer_ + 1, samples, n);
  DWORD written = 0;
  if (!WriteFile(handle_, write_buffer_, n + 1, &written, nullptr)) {
    // The KMDF edition refuses a write whole with STATUS_UNSUCCESSFUL when the channel's FIFO
    // has less room than the samples; a box that has gone answers the same, and its reads fail.
    if (edition_ == driver_edition::kmdf && GetLastError() == ERROR_GEN_FAILURE) {
      *refused = true;
    } else {
      *error = win32_error("WriteFile");
    }
    return false;
  }
  // The WDM edition stores nothing and answers success with 0 bytes instead.
  if (edition_ == driver_edition::wdm && written == 0 && n > 0) {
    *refused = true;
    return false;
  }
  // The driver counts samples without the channel byte: for 80 samples 81 bytes are sent and 80
  // must come back. An empty write matches with 0 and succeeds.
  if (written != n) {
    *error = "WriteFile stored " + std::to_string(written) + " of " + std::to_string(n) + " samples";
    return false;
  }
  return true;
}
