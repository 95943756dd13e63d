// The linked library's entry points as a table.
#include "sigvox_api.h"

const sigvox_api &sigvox_linked() {
  static const sigvox_api api = {
      "linked",
      dtmf_open,     dtmf_channel_open,     dtmf_rcv,          dtmf_get,
      dtmf_channel_close, dtmf_close,       dtmf_sensitive,    tone_open,
      tone_channel_open,  tone_rcv,         tone_channel_close, tone_close,
      callerid_open, callerid_channel_open, callerid_rcv,      callerid_channel_close,
      callerid_close,
  };
  return api;
}
