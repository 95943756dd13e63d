// What the control-code tests share: one box plugged in and started, a handle on it, the box's
// and the bus's logs cleared, and device-control requests with byte vectors for their buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "BoxTest.h"
#include "box/wire.h"
#include "sim/kernel.h"

namespace wdmtest {

struct Reply {
  NTSTATUS status;
  ULONG_PTR information;
};

class IoctlTest : public BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    handle_ = open();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    box_.clear_setup_log();
    machine().clear_pdo_requests(0);
  }

  // `in` is the input buffer; *out the output buffer, its size the output length (none when out
  // is NULL). What the application got back is in *out afterwards.
  Reply call(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> input = in;
    ULONG_PTR information = 0;
    NTSTATUS status = ioctl(handle_, code, input.empty() ? nullptr : input.data(), ULONG(input.size()),
                            out == nullptr || out->empty() ? nullptr : out->data(),
                            out == nullptr ? 0 : ULONG(out->size()), &information);
    return Reply{status, information};
  }

  std::vector<box::SetupRecord> sent() { return box_.setup_log(); }

  // Reports that differ from byte to byte and between the lines, so that a wrong line, a shifted
  // copy or bytes of another reply show.
  void load_reports() {
    box_.set_dtmf_report(0, std::vector<uint8_t>(8, 0x11));
    box_.set_dtmf_report(1, dtmf_report());
    box_.set_fsk_report(0, std::vector<uint8_t>(64, 0x22));
    box_.set_fsk_report(1, fsk_report());
    box_.set_status_word(0x44332211);
    box_.set_hook_state_word(0x88776655);
    box_.set_board_code(0x5A);
    box_.set_board_type(0xA5);
  }
  static std::vector<uint8_t> dtmf_report() {
    std::vector<uint8_t> r(8);
    for (size_t i = 0; i < r.size(); i++) r[i] = uint8_t(0xA0 + i);
    return r;
  }
  static std::vector<uint8_t> fsk_report() {
    std::vector<uint8_t> r(64);
    for (size_t i = 0; i < r.size(); i++) r[i] = uint8_t(0x40 + 3 * i);
    return r;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace wdmtest
