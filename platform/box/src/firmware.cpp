// The box's firmware: the vendor requests on the default pipe. One switch; whatever it does not
// know, or gets in the wrong direction or for a line the box does not have, is stalled.
#include <algorithm>
#include <cstring>

#include "box/voice_box.h"

namespace box {

namespace {

sim::ControlAnswer stall() { return sim::ControlAnswer{sim::kUsbdStallPid, 0, 0, false}; }
sim::ControlAnswer done(uint32_t length) { return sim::ControlAnswer{sim::kUsbdSuccess, length, 0, false}; }

// An IN reply: at most what the host asked for; less when the reply is shorter.
sim::ControlAnswer reply(const sim::SetupPacket& setup, uint8_t* data, const uint8_t* bytes, size_t n) {
  const size_t length = std::min<size_t>(n, setup.wLength);
  if (length > 0) std::memcpy(data, bytes, length);
  return done(static_cast<uint32_t>(length));
}

sim::ControlAnswer reply_word(const sim::SetupPacket& setup, uint8_t* data, uint32_t word) {
  const uint8_t bytes[kWordBytes] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                     static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return reply(setup, data, bytes, sizeof bytes);
}

bool matches(const ControlFault& fault, uint8_t request) {
  return fault.request == ControlFault::kAnyRequest || fault.request == request;
}

}  // namespace

sim::ControlAnswer VoiceBox::control(const sim::SetupPacket& setup, uint8_t* data) {
  sim::UsbPortControl* port = port_.load();
  const uint64_t frame = port ? port->current_frame() : 0;
  const bool in = (setup.bmRequestType & kRequestTypeDirectionIn) != 0;
  sim::ControlAnswer answer;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    SetupRecord record;
    record.setup = setup;
    record.frame = frame;
    if (!in && data && setup.wLength > 0) record.data.assign(data, data + setup.wLength);

    auto fault = std::find_if(control_faults_.begin(), control_faults_.end(),
                              [&](const ControlFault& f) { return matches(f, setup.bRequest); });
    if (fault == control_faults_.end()) {
      answer = run_request(setup, data);
    } else {
      switch (fault->kind) {
      case ControlFault::Kind::kStall:
        answer = stall();
        break;
      case ControlFault::Kind::kStatus:
        answer = sim::ControlAnswer{fault->status, 0, 0, false};
        break;
      case ControlFault::Kind::kNever:
        answer.never = true;
        break;
      case ControlFault::Kind::kDelay:
        answer = run_request(setup, data);
        answer.delay_frames = fault->frames;
        break;
      case ControlFault::Kind::kShort:
        answer = run_request(setup, data);
        if (in) answer.length = std::min(answer.length, fault->length);
        break;
      }
      if (fault->times != 0 && --fault->times == 0) control_faults_.erase(fault);
    }

    if (in && answer.status == sim::kUsbdSuccess && !answer.never) record.data.assign(data, data + answer.length);
    record.status = answer.status;
    record.answered = !answer.never;
    record.delay_frames = answer.delay_frames;
    setup_log_.push_back(std::move(record));
    while (setup_log_.size() > config_.setup_log_limit) {
      setup_log_.pop_front();
      ++setup_log_dropped_;
    }
  }
  maybe_unplug(frame);
  return answer;
}

sim::ControlAnswer VoiceBox::run_request(const sim::SetupPacket& setup, uint8_t* data) {
  const bool in = (setup.bmRequestType & kRequestTypeDirectionIn) != 0;
  const uint8_t recipient = setup.bmRequestType & kRecipientMask;
  if ((setup.bmRequestType & kRequestTypeMask) != kRequestTypeVendor) return stall();
  if (recipient != kRecipientDevice && recipient != kRecipientEndpoint) return stall();
  if (setup.wLength > 0 && data == nullptr) return stall();

  // Per-line requests carry the line in wValue (the KMDF driver zero-extends a byte, the WDM
  // driver sends a word; both give 0 or 1).
  const bool line_ok = setup.wValue < kLines;
  const size_t line = setup.wValue;
  FirmwareState& fw = firmware_;

  switch (setup.bRequest) {
  case kReqGetFsk:
    if (!in || !line_ok) return stall();
    return reply(setup, data, fsk_reports_[line].data(), kFskReportBytes);
  case kReqGetDtmf:
    if (!in || !line_ok) return stall();
    return reply(setup, data, dtmf_reports_[line].data(), kDtmfReportBytes);
  case kReqReadStatus:
    if (!in) return stall();
    return reply_word(setup, data, status_word_);
  case kReqGetHookState:
    if (!in) return stall();
    return reply_word(setup, data, hook_state_word_);
  case kReqGetBoardCode:
    if (!in) return stall();
    return reply(setup, data, &board_code_, 1);
  case kReqGetBoardType:
    if (!in) return stall();
    return reply(setup, data, &board_type_, 1);

  case kReqReadEeprom: {
    if (!in) return stall();
    if (setup.wLength == 0) return done(0);
    const size_t count = setup.wLength - 1u;
    const bool inside = setup.wValue <= kEepromBytes && count <= kEepromBytes - setup.wValue;
    data[0] = inside ? eeprom_read_flag_ : kEepromReadFailed;
    if (inside) {
      std::memcpy(data + 1, eeprom_.data() + setup.wValue, count);
    } else {
      std::memset(data + 1, 0, count);
    }
    return done(setup.wLength);
  }
  case kReqWriteEeprom: {
    if (in) return stall();
    if (setup.wValue > kEepromBytes || setup.wLength > kEepromBytes - setup.wValue) return stall();
    if (setup.wLength > 0) std::memcpy(eeprom_.data() + setup.wValue, data, setup.wLength);
    return done(setup.wLength);
  }

  case kReqOnHook:
  case kReqOffHook:
  case kReqStartFsk:
  case kReqStopFsk:
  case kReqSwitch:
  case kReqEnableDtmf:
  case kReqDisableDtmf:
  case kReqEnableTone:
  case kReqDisableTone:
    if (in || !line_ok) return stall();
    switch (setup.bRequest) {
    case kReqOnHook:
      fw.hook[line] = Hook::kOn;
      break;
    case kReqOffHook:
      fw.hook[line] = Hook::kOff;
      break;
    case kReqStartFsk:
      fw.fsk_enabled[line] = true;
      break;
    case kReqStopFsk:
      fw.fsk_enabled[line] = false;
      break;
    case kReqSwitch:
      ++fw.switch_requests[line];
      break;
    case kReqEnableDtmf:
      fw.dtmf_enabled[line] = true;
      break;
    case kReqDisableDtmf:
      fw.dtmf_enabled[line] = false;
      break;
    case kReqEnableTone:
      fw.tone_enabled[line] = true;
      break;
    case kReqDisableTone:
      fw.tone_enabled[line] = false;
      break;
    default:
      break;
    }
    return done(setup.wLength);

  case kReqLegacy4:
    if (in) return stall();
    fw.legacy4_value = setup.wValue;
    ++fw.legacy4_requests;
    return done(setup.wLength);
  case kReqEnableAutoReset:
  case kReqDisableAutoReset:
    if (in) return stall();
    fw.auto_reset = setup.bRequest == kReqEnableAutoReset;
    return done(setup.wLength);
  case kReqResetUsb:
    if (in) return stall();
    ++fw.usb_reset_requests;
    return done(setup.wLength);

  default:
    return stall();
  }
}

}  // namespace box
