// The 18 exports of sigvox as call sequences: any order, any handles (open ones, ones beside
// them, other families', arbitrary), null pointers, arbitrary counts and lengths, tone records
// of any values, and caller buffers of exactly the size the call is told, so that a read or
// write past them is caught. The caller-ID message buffer is the caller's from the channel open
// to the close, and is freed at the close, so a late write into it is caught too. Each result
// is checked against what the interface promises. Every input ends with the three families
// closed, leaving nothing behind for the next one.
#include <sigvox.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "signals.h"
#include "sigvox_log.h"

namespace {

using zqfuzz::Input;

// Aborting rather than returning makes a wrong result end the run like a crash in the library
// would, and noreturn lets the checks below rely on a failed condition going no further.
[[noreturn]] void broken(const char* what, long value) {
  std::fprintf(stderr, "sigvox contract broken: %s (%ld)\n", what, value);
  std::abort();
}

// One State lives for one input and mirrors what the library should hold open. Handles are grouped
// by family index 0, 1 or 2, the same index kBase uses; message is indexed by handle minus
// SIGVOX_CALLERID_BASE.
struct State {
  size_t samples = 0;                                   // fed so far (bounded per input)
  std::vector<int32_t> handles[3];                      // dtmf, tone, caller ID: as opened
  std::unique_ptr<uint8_t[]> message[SIGVOX_CHANNELS];  // caller-ID buffers lent, by slot
};

constexpr int32_t kBase[3] = {SIGVOX_DTMF_BASE, SIGVOX_TONE_BASE, SIGVOX_CALLERID_BASE};

// Two choices in five give a handle recorded as open, so that sequences get past the handle check;
// with none open they fall back to the family's first handle. The others try the edges of the
// range, a slot of a randomly picked family, or any 32-bit value.
int32_t pick_handle(Input& in, const State& st, int family) {
  switch (in.byte() % 5) {
  case 0:
  case 1: {
    const auto& v = st.handles[family];
    if (!v.empty()) return v[in.below(uint32_t(v.size()))];
    return kBase[family];
  }
  case 2:
    return kBase[family] - 1 + in.range(0, SIGVOX_CHANNELS + 1);
  case 3:
    return kBase[in.byte() % 3] + int32_t(in.byte() % SIGVOX_CHANNELS);
  default:
    return in.i32();
  }
}

// A non-null device is just a number from the input and points at no object made here, so a call
// that dereferenced it would most likely crash.
sigvox_device pick_device(Input& in) {
  return in.flag() ? nullptr : reinterpret_cast<sigvox_device>(uintptr_t(in.u32()));
}

// A sample count and a buffer of exactly that many samples (or none).
struct Samples {
  std::unique_ptr<int16_t[]> data;
  int32_t count = 0;
};

constexpr size_t kSampleBudget = 400000;  // per input: long inputs stay quick, the log small

// block is the count a call falls back on; case 4 goes one either side of it, so 102 gives 101,
// 102 or 103. Negative and zero counts come back with no buffer.
Samples pick_samples(Input& in, State& st, int32_t block) {
  Samples s;
  switch (in.byte() % 8) {
  case 0:
    s.count = 0;
    break;
  case 1:
    s.count = -int32_t(in.byte()) - 1;
    break;
  case 2:
    s.count = int32_t(in.u16() % 4096);
    break;
  case 3:
    s.count = 20000 + int32_t(in.u16());
    break;
  case 4:
    s.count = block - 1 + int32_t(in.byte() % 3);
    break;
  default:
    s.count = block;
    break;
  }
  // Past the budget a call still gets block samples instead of being skipped, so the total can
  // creep above the limit by one block a call.
  if (s.count > 0 && st.samples + size_t(s.count) > kSampleBudget) s.count = block;
  st.samples += size_t(s.count > 0 ? s.count : 0);
  // A null buffer keeps its positive count, so the library also meets a null pointer with a length
  // that claims samples.
  const bool null = in.byte() % 16 == 0;
  if (s.count > 0 && !null) {
    std::vector<int16_t> v = zqfuzz::signal_stream(in, size_t(s.count), size_t(s.count));
    // The copy goes into an allocation of exactly count samples, so that under AddressSanitizer a
    // read of even one sample past the end is reported.
    s.data.reset(new int16_t[size_t(s.count)]);
    std::memcpy(s.data.get(), v.data(), v.size() * sizeof(int16_t));
  }
  return s;
}

// Accepts 1 with a handle inside the family's range, or a refusal from -5 to -1; 0 and anything
// else is a break. The handle is looked at only on success.
void opened(State& st, int family, int32_t r, int32_t handle) {
  if (r == 1) {
    if (handle < kBase[family] || handle >= kBase[family] + SIGVOX_CHANNELS)
      broken("channel handle out of its family's range", handle);
    st.handles[family].push_back(handle);
  } else if (r < -5 || r > 1 || r == 0) {
    broken("channel open result", r);
  }
}

void forget(State& st, int family, int32_t handle) {
  auto& v = st.handles[family];
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == handle) {
      v.erase(v.begin() + long(i));
      break;
    }
  }
}

// The library is closed before the buffers are freed, because it may write to a lent buffer until
// then.
void close_callerid_family(State& st) {
  callerid_close(nullptr);
  st.handles[2].clear();
  for (auto& m : st.message) m.reset();
}

// Each case draws its arguments from the input, makes one call, checks the result, and changes
// State only after that, so the record follows what the library reported.
void one_call(Input& in, State& st) {
  switch (in.byte() % 18) {
  case 0:
    if (dtmf_open(pick_device(in)) != 1) broken("dtmf_open", 0);
    break;
  case 1: {
    int32_t h = -7;
    const bool null = in.byte() % 8 == 0;
    int32_t r = dtmf_channel_open(pick_device(in), null ? nullptr : &h);
    if (null && r == 1) broken("dtmf_channel_open with no handle_out", r);
    if (!null) opened(st, 0, r, h);
    break;
  }
  case 2: {
    int32_t h = pick_handle(in, st, 0);
    Samples s = pick_samples(in, st, 102);
    int32_t r = dtmf_rcv(h, s.data.get(), s.count);
    if (r < -2 || r > 128) broken("dtmf_rcv", r);
    break;
  }
  case 3: {
    int32_t h = pick_handle(in, st, 0);
    // One time in eight the length is anything between -1048575 and 1048575; otherwise it is
    // small, and sometimes lowered by 3 so that short ones turn negative.
    int32_t length = in.byte() % 8 == 0 ? in.i32() % (1 << 20) : int32_t(in.length(130)) - (in.byte() % 4 == 0 ? 3 : 0);
    std::unique_ptr<char[]> buffer;
    // The extra byte is for the NUL, which length does not count: a length of 5 gets 6 bytes, and
    // 0 still gets one.
    if (length >= 0 && in.byte() % 16 != 0) buffer.reset(new char[size_t(length) + 1]);
    int32_t r = dtmf_get(h, buffer.get(), length);
    if (r < -3 || (r >= 0 && (r > length || buffer == nullptr))) broken("dtmf_get", r);
    // Indexing is within bounds here because the check above has already aborted on a null buffer
    // or on r above length.
    if (r >= 0 && buffer[size_t(r)] != '\0') broken("dtmf_get: no NUL after the digits", r);
    for (int32_t i = 0; r > 0 && i < r; i++) {
      // strchr also matches the string's own terminator, so a NUL among the digits needs its own
      // test.
      if (!std::strchr("0123456789*#ABCD", buffer[size_t(i)]) || buffer[size_t(i)] == '\0')
        broken("dtmf_get: not a digit", buffer[size_t(i)]);
    }
    break;
  }
  case 4: {
    int32_t h = pick_handle(in, st, 0);
    int32_t r = dtmf_channel_close(h);
    if (r != 1 && r != -1) broken("dtmf_channel_close", r);
    if (r == 1) forget(st, 0, h);
    break;
  }
  case 5:
    dtmf_close(pick_device(in));
    st.handles[0].clear();
    break;
  case 6: {
    int32_t h = pick_handle(in, st, 0);
    int32_t type = in.byte() % 4 == 0 ? in.i32() : in.range(-1, 4);
    int32_t r = dtmf_sensitive(h, type);
    if (r != 1 && r != -1 && r != -2) broken("dtmf_sensitive", r);
    break;
  }
  case 7:
    if (tone_open(pick_device(in)) != 1) broken("tone_open", 0);
    break;
  case 8: {
    int32_t h = -7;
    const bool null = in.byte() % 8 == 0;
    int32_t r = tone_channel_open(pick_device(in), null ? nullptr : &h);
    if (null && r == 1) broken("tone_channel_open with no handle_out", r);
    if (!null) opened(st, 1, r, h);
    break;
  }
  case 9: {
    int32_t h = pick_handle(in, st, 1);
    Samples s = pick_samples(in, st, 1 + in.byte());
    int32_t r = tone_rcv(h, s.data.get(), s.count);
    if (!(r == 0 || r == 1 || r == 2 || r == 4 || r == 5 || r == -1 || r == -2 || r == -3)) broken("tone_rcv", r);
    break;
  }
  case 10: {
    int32_t h = pick_handle(in, st, 1);
    int32_t r = tone_channel_close(h);
    if (r != 1 && r != -1) broken("tone_channel_close", r);
    if (r == 1) forget(st, 1, h);
    break;
  }
  case 11:
    tone_close(pick_device(in));
    st.handles[1].clear();
    break;
  case 12: {
    int32_t h = pick_handle(in, st, 1);
    std::unique_ptr<tone_params> record;
    if (in.byte() % 16 != 0) {
      record.reset(new tone_params);
      std::vector<uint8_t> b = in.bytes(sizeof(tone_params));
      // The input may run out before filling the record; zero padding lets the copy below always
      // read a whole tone_params.
      b.resize(sizeof(tone_params), 0);
      std::memcpy(record.get(), b.data(), sizeof(tone_params));
    }
    int32_t r = tone_info_set(h, record.get());
    if (r != 1 && r != -1 && r != -2 && r != -3) broken("tone_info_set", r);
    break;
  }
  case 13:
    if (callerid_open(pick_device(in)) != 1) broken("callerid_open", 0);
    break;
  case 14: {
    int32_t h = -7;
    const bool null_handle = in.byte() % 8 == 0;
    std::unique_ptr<uint8_t[]> buffer;
    if (in.byte() % 8 != 0) {
      buffer.reset(new uint8_t[256]);
      std::memset(buffer.get(), in.byte(), 256);
    }
    int32_t r = callerid_channel_open(pick_device(in), in.i32(), buffer.get(), null_handle ? nullptr : &h);
    if (null_handle && r == 1) broken("callerid_channel_open with no handle_out", r);
    if (!null_handle) {
      opened(st, 2, r, h);
      // opened() has already checked the range of h, which keeps this index inside the array.
      // After a refused open the buffer is freed at the end of the case, as nothing was lent.
      if (r == 1) st.message[h - SIGVOX_CALLERID_BASE] = std::move(buffer);  // lent until the close
    }
    break;
  }
  case 15: {
    int32_t h = pick_handle(in, st, 2);
    Samples s = pick_samples(in, st, 128);
    int32_t r = callerid_rcv(h, s.data.get(), s.count);
    if (r != 0 && r != 1 && r != -1 && r != -3) broken("callerid_rcv", r);
    if (r == 1) {
      const uint8_t* m = st.message[h - SIGVOX_CALLERID_BASE].get();
      if (m == nullptr) broken("callerid_rcv: a message without a lent buffer", h);
    }
    break;
  }
  case 16: {
    int32_t h = pick_handle(in, st, 2);
    int32_t r = callerid_channel_close(h);
    if (r != 1 && r != -1) broken("callerid_channel_close", r);
    if (r == 1) {
      forget(st, 2, h);
      st.message[h - SIGVOX_CALLERID_BASE].reset();  // the library must not touch it now
    }
    break;
  }
  default:
    close_callerid_family(st);
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // This must come first: the next call changes the working folder, after which relative paths
  // would resolve elsewhere.
  zqfuzz::absolute_paths(argc, argv);
  zqfuzz::switch_sigvox_log_on();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::trim_sigvox_log();
  Input in(data, size);
  State st;
  // Each call uses up at least one byte, so the loop ends with the input or at 4000 calls. The
  // closes after it run while st still owns the lent buffers.
  for (int calls = 0; !in.empty() && calls < 4000; calls++) one_call(in, st);
  dtmf_close(nullptr);
  tone_close(nullptr);
  close_callerid_family(st);
  return 0;
}
