// A driver edition on the simulated machine with a virtual box, driven as a hostile application
// would drive it through the application API: device-control codes known and unknown with any
// buffer sizes, reads and writes of any length, handles opened with odd file names, cancels, box
// faults (stalls, lost, late and short control answers, failed and short packets, unplugs), PnP
// stop and restart (also with a start that fails), removal, replugging, and scripted allocation
// and framework-call failures, while a second application thread keeps streaming on its own
// handle. Every input ends with the machine shut down and its own checks: no kernel fault (a
// double completion, a freed object used, ...), nothing leaked, and what the edition adds.
// Each edition's target (kmdf_machine_fuzz.cpp, wdm_machine_fuzz.cpp) fills in an Edition.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbPublic.h"
#include "box/voice_box.h"
#include "fuzz_input.h"
#include "sim/interfaces.h"
#include "sim/kernel.h"
#include "sim/machine.h"

namespace zqfuzz {

// What differs between the editions.
struct Edition {
  const wchar_t* service;
  PDRIVER_INITIALIZE entry;
  const std::vector<ULONG>* pool_tags;     // the driver's own tags, whose allocations may fail
  void (*fail_start)(Input& in);           // makes the next start fail in the framework
  void (*fail_framework_call)(Input& in);  // a later framework or library call fails
  void (*clear_failures)();
  void (*end_checks)(void (*fail)(const std::string&));  // after the machine has shut down
};
extern const Edition kEdition;

const ULONG kCodes[] = {
    ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR,
    ZQ_USB_R_IOCTL_RESET_DEVICE,
    ZQ_USB_R_IOCTL_RESET_PIPE,
    ZQ_USB_R_IOCTL_RESERVED_800,
    ZQ_USB_R_IOCTL_RESERVED_801,
    ZQ_USB_R_IOCTL_GET_DTMF,
    ZQ_USB_R_IOCTL_GET_FSK,
    ZQ_USB_R_IOCTL_LEGACY_804,
    ZQ_USB_R_IOCTL_RESERVED_805,
    ZQ_USB_R_IOCTL_OFFHOOK,
    ZQ_USB_R_IOCTL_ONHOOK,
    ZQ_USB_R_IOCTL_START_RECORD,
    ZQ_USB_R_IOCTL_START_PLAY,
    ZQ_USB_R_IOCTL_STOP_RECORD,
    ZQ_USB_R_IOCTL_STOP_PLAY,
    ZQ_USB_R_IOCTL_READ_STATUS,
    ZQ_USB_R_IOCTL_RESERVED_80D,
    ZQ_USB_R_IOCTL_RESERVED_80E,
    ZQ_USB_R_IOCTL_RESERVED_80F,
    ZQ_USB_R_IOCTL_RESERVED_810,
    ZQ_USB_R_IOCTL_RESERVED_811,
    ZQ_USB_R_IOCTL_GET_SHK2SHK1,
    ZQ_USB_R_IOCTL_STOP_FSK,
    ZQ_USB_R_IOCTL_START_FSK,
    ZQ_USB_R_IOCTL_GET_BOARD_CODE,
    ZQ_USB_R_IOCTL_GET_BOARD_TYPE,
    ZQ_USB_R_IOCTL_SWITCH,
    ZQ_USB_R_IOCTL_ENABLE_DTMF,
    ZQ_USB_R_IOCTL_DISABLE_DTMF,
    ZQ_USB_R_IOCTL_ENABLE_TONE,
    ZQ_USB_R_IOCTL_DISABLE_TONE,
    ZQ_USB_R_IOCTL_WRITE_EEPROM,
    ZQ_USB_R_IOCTL_READ_EEPROM,
    ZQ_USB_R_IOCTL_GET_VERSION,
    ZQ_USB_R_IOCTL_CHANNEL_START_PLAY,
    ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY,
    ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET,
    ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET,
    ZQ_USB_R_IOCTL_RESET_USB,
};

// Tags of the kernel whose allocations an input may fail (the edition adds its own).
const ULONG kKernelTags[] = {sim::kTagIrp, sim::kTagMdl, sim::kTagUsbd, sim::kTagWorkItem};

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "machine fuzz: %s\n", what.c_str());
  std::abort();
}

inline std::wstring interface_path() {
  const std::vector<std::wstring> paths = sim::interface_paths(GUID_DEVINTERFACE_ZQUSB);
  return paths.empty() ? std::wstring() : paths[0];
}

inline std::wstring odd_name(Input& in) {
  static const wchar_t* const kNames[] = {L"",         L"\\PIPE00",     L"\\PIPE01", L"\\PIPE02",
                                          L"\\PIPE03", L"\\1PIPE0",     L"\\PIPE",   L"\\00000000000000000000001",
                                          L"\\65536",  L"\\4294967297", L"\\\\",     L"\\PIPE01\\extra"};
  const uint8_t pick = in.byte();
  if (pick % 4 != 0) return kNames[pick % (sizeof kNames / sizeof kNames[0])];
  std::wstring name = L"\\";
  const size_t n = in.byte() % 4 == 0 ? 200 + in.byte() : in.byte() % 24;
  for (size_t i = 0; i < n; i++) {
    const uint8_t c = in.byte();
    name += c % 3 == 0 ? wchar_t(L'0' + c % 10) : wchar_t(c % 5 == 0 ? 0x00E9 + c : 0x20 + c % 95);
  }
  return name;
}

// The second application: opens its own handle and streams on it (starts, reads, writes,
// stops) until told to stop, reopening when the box goes and comes back.
class Streamer {
 public:
  explicit Streamer(uint32_t seed) : seed_(seed | 1), thread_([this] { run(); }) {}
  ~Streamer() {
    stop_ = true;
    thread_.join();
  }
  HANDLE handle() const { return handle_.load(); }

 private:
  uint32_t next() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    return seed_;
  }
  void run() {
    std::vector<uint8_t> buffer(4097);
    while (!stop_) {
      HANDLE h = handle_.load();
      if (h == INVALID_HANDLE_VALUE) {
        const std::wstring path = interface_path();
        if (!path.empty()) {
          h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
          handle_ = h;
        }
        if (h == INVALID_HANDLE_VALUE) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
      }
      DWORD got = 0;
      const uint32_t r = next();
      bool ok = true;
      switch (r % 16) {
      case 0:
        ok = DeviceIoControl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0, &got, nullptr);
        break;
      case 1:
        ok = DeviceIoControl(h, ZQ_USB_R_IOCTL_START_PLAY, nullptr, 0, nullptr, 0, &got, nullptr);
        break;
      case 2:
        ok = DeviceIoControl(h, ZQ_USB_R_IOCTL_STOP_RECORD, nullptr, 0, nullptr, 0, &got, nullptr);
        break;
      case 3:
        ok = DeviceIoControl(h, ZQ_USB_R_IOCTL_STOP_PLAY, nullptr, 0, nullptr, 0, &got, nullptr);
        break;
      case 4:
      case 5:
      case 6: {
        buffer[0] = uint8_t(r >> 8) & 1;
        const DWORD n = 1 + (r >> 9) % 4096;
        for (DWORD i = 1; i < n; i++) buffer[i] = uint8_t(i * 7);
        ok = WriteFile(h, buffer.data(), n, &got, nullptr);
        break;
      }
      default:
        ok = ReadFile(h, buffer.data(), 1 + (r >> 8) % 4096, &got, nullptr);
        break;
      }
      // A box that has gone answers everything with an error: start over with a new handle.
      if (!ok && (GetLastError() == ERROR_BAD_COMMAND || GetLastError() == ERROR_ACCESS_DENIED ||
                  GetLastError() == ERROR_DEVICE_NOT_CONNECTED || GetLastError() == ERROR_FILE_NOT_FOUND)) {
        handle_ = INVALID_HANDLE_VALUE;
        CloseHandle(h);
      }
    }
    HANDLE h = handle_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  uint32_t seed_;
  std::atomic<bool> stop_{false};
  std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
  std::thread thread_;
};

// ZQ_FUZZ_VERBOSE=1 prints each step of an input (with ZQ_TRACE=1, the driver's traces too).
inline const bool verbose = std::getenv("ZQ_FUZZ_VERBOSE") != nullptr;

struct Session {
  sim::Machine& machine;
  box::VoiceBox& box;
  std::vector<HANDLE> handles;
  Streamer* streamer = nullptr;

  HANDLE pick(Input& in) {
    const uint8_t c = in.byte();
    if (c % 8 == 0 && streamer) return streamer->handle();
    if (c % 8 == 1) return reinterpret_cast<HANDLE>(uintptr_t(in.u16()));
    if (handles.empty()) return INVALID_HANDLE_VALUE;
    return handles[c % handles.size()];
  }

  // Up to n frames pass; on the fast clock they run only while something waits on time.
  void frames(uint64_t n) {
    const uint64_t until = machine.frame() + n;
    machine.run_until(
        [&] { return machine.frame() >= until || (machine.transfers_in_flight(0) == 0 && machine.timed_waits() == 0); },
        n + 5);
  }

  void step(Input& in) {
    const int op = in.byte() % 24;
    if (verbose) std::fprintf(stderr, "machine fuzz: step %d, box %d\n", op, int(machine.device_state(0)));
    switch (op) {
    case 0:
    case 1: {  // open, with an odd file name now and then
      const std::wstring path = interface_path();
      if (path.empty()) break;
      HANDLE h = CreateFileW((path + odd_name(in)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
      if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
      break;
    }
    case 2: {
      if (handles.empty()) break;
      const size_t i = in.byte() % handles.size();
      CloseHandle(handles[i]);
      handles.erase(handles.begin() + long(i));
      break;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {  // a control code with buffers of exactly the sizes given
      ULONG code = kCodes[in.byte() % (sizeof kCodes / sizeof kCodes[0])];
      if (in.byte() % 8 == 0) code = in.u32();
      if (in.byte() % 8 == 0) code = (code & ~3u) | (in.byte() & 3);  // another buffering method
      const DWORD in_size = in.length(64), out_size = in.length(300);
      std::unique_ptr<uint8_t[]> ib(in_size ? new uint8_t[in_size] : nullptr);
      std::unique_ptr<uint8_t[]> ob(out_size ? new uint8_t[out_size] : nullptr);
      for (DWORD i = 0; i < in_size; i++) ib[i] = in.byte();
      DWORD got = 0;
      BOOL ok = DeviceIoControl(pick(in), code, ib.get(), in_size, ob.get(), out_size, &got, nullptr);
      if (ok && got > out_size) fail("DeviceIoControl reported more bytes than its output buffer");
      break;
    }
    case 8: {
      const DWORD n = in.length(5000);
      std::unique_ptr<uint8_t[]> b(n ? new uint8_t[n] : nullptr);
      DWORD got = 0;
      if (ReadFile(pick(in), b.get(), n, &got, nullptr) && got > n) fail("ReadFile reported more bytes than asked");
      break;
    }
    case 9: {
      const DWORD n = in.length(5000);
      std::unique_ptr<uint8_t[]> b(n ? new uint8_t[n] : nullptr);
      for (DWORD i = 0; i < n && i < 16; i++) b[i] = in.byte();
      for (DWORD i = 16; i < n; i++) b[i] = uint8_t(i);
      DWORD got = 0;
      if (WriteFile(pick(in), b.get(), n, &got, nullptr) && got > n) fail("WriteFile reported more bytes than given");
      break;
    }
    case 10:
      CancelIoEx(pick(in), nullptr);
      break;
    case 11: {  // the control pipe misbehaves
      box::ControlFault f;
      f.kind = box::ControlFault::Kind(in.byte() % 5);
      f.request = in.byte() % 4 == 0 ? box::ControlFault::kAnyRequest : int(in.byte() % 40);
      static const uint32_t kStatuses[] = {sim::kUsbdStallPid, sim::kUsbdCrc, sim::kUsbdDataUnderrun, 0xC0000030};
      f.status = kStatuses[in.byte() % 4];
      f.frames = in.byte() % 4 == 0 ? 40 + in.byte() : in.byte() % 8;
      f.length = in.byte() % 9;
      f.times = in.byte() % 4;
      box.add_control_fault(f);
      break;
    }
    case 12: {
      const uint8_t ep = in.flag() ? box::kEndpointRecord : box::kEndpointPlay;
      const uint8_t what = in.byte() % 3;
      if (what == 0)
        box.fail_next_packets(ep, 1 + in.byte() % 30, in.flag() ? sim::kUsbdCrc : sim::kUsbdIsochRequestFailed);
      if (what == 1) box.short_next_packets(box::kEndpointRecord, 1 + in.byte() % 30, in.byte() % 17);
      if (what == 2) box.stall_endpoint(ep, machine.frame() + in.byte() % 20);
      break;
    }
    case 13:
      box.clear_faults();
      break;
    case 14:
      frames(1 + in.byte() % 64);
      break;
    case 15: {  // the box goes, from its own side or the port's
      if (in.flag())
        box.unplug_now();
      else
        machine.unplug(0);
      machine.settle();
      break;
    }
    case 16:  // and comes back
      if (machine.device_state(0) == sim::DeviceState::kEmpty) {
        machine.plug(0, &box);
      } else if (machine.device_state(0) == sim::DeviceState::kRemoved ||
                 machine.device_state(0) == sim::DeviceState::kStartFailed) {
        machine.unplug(0);
        machine.settle();
        machine.plug(0, &box);
      }
      break;
    case 17:
      machine.remove(0);
      break;
    case 18:  // a rebalance, with a start that fails now and then
      if (in.byte() % 3 == 0) kEdition.fail_start(in);
      machine.stop_and_restart(0);
      kEdition.clear_failures();
      break;
    case 19: {
      const std::vector<ULONG>& tags = *kEdition.pool_tags;
      const uint8_t pick = in.byte() % (tags.size() + sizeof kKernelTags / sizeof kKernelTags[0]);
      const ULONG tag = pick < tags.size() ? tags[pick] : kKernelTags[pick - tags.size()];
      const uint32_t nth = 1 + in.byte() % 8;
      if (verbose)
        std::fprintf(stderr, "machine fuzz: allocation %u with tag %s fails\n", nth, sim::tag_name(tag).c_str());
      sim::pool_fail(tag, nth);
      break;
    }
    case 20:
      kEdition.fail_framework_call(in);
      break;
    case 21:
      sim::pool_fail_clear();
      kEdition.clear_failures();
      break;
    case 22: {  // what the box's firmware will answer
      if (in.flag())
        box.set_dtmf_report(in.byte() & 1, in.bytes(in.byte() % (box::kDtmfReportBytes + 1)));
      else
        box.set_fsk_report(in.byte() & 1, in.bytes(in.byte() % (box::kFskReportBytes + 1)));
      box.set_status_word(in.u32());
      box.set_hook_state_word(in.u32());
      break;
    }
    default: {  // a streaming burst of the main application
      HANDLE h = pick(in);
      DWORD got = 0;
      DeviceIoControl(h, in.flag() ? ZQ_USB_R_IOCTL_START_RECORD : ZQ_USB_R_IOCTL_START_PLAY, nullptr, 0, nullptr, 0,
                      &got, nullptr);
      frames(in.byte() % 32);
      break;
    }
    }
  }
};

inline void run_machine(Input& in) {
  box::BoxConfig config;
  config.traits.remote_wake = in.byte() % 4 == 0;
  config.traits.high_speed = in.byte() % 4 == 0;
  config.traits.self_powered = in.flag();
  box::VoiceBox box(config);
  sim::MachineOptions options;
  options.clock = sim::ClockMode::kFast;
  sim::Machine machine(options);
  machine.install_driver(kEdition.service, kEdition.entry);
  machine.plug(0, &box);
  Session session{machine, box, {}, nullptr};
  {
    std::unique_ptr<Streamer> streamer;
    if (in.byte() % 4 != 0) streamer.reset(new Streamer(in.u32()));
    session.streamer = streamer.get();
    for (int steps = 0; steps < 96 && !in.empty(); steps++) session.step(in);
    sim::pool_fail_clear();
    kEdition.clear_failures();
  }
  for (HANDLE h : session.handles) CloseHandle(h);
}

// The entry points of an edition's target.
inline void initialize_machine_fuzz() {
  // A fault stops the run where it happens, with its stack.
  sim::set_fault_handler([](const std::string& what) { fail("kernel fault: " + what); });
}

inline void run_machine_input(const uint8_t* data, size_t size) {
  sim::clear_faults();
  sim::clear_traces();
  sim::pool_fail_clear();
  kEdition.clear_failures();
  Input in(data, size);
  run_machine(in);
  for (const std::string& l : sim::leaks()) fail("alive after the machine shut down: " + l);
  kEdition.end_checks([](const std::string& what) { fail(what); });
}

}  // namespace zqfuzz
