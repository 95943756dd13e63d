// The fields of an on-hook caller-ID message as an application reads them: the two common
// layouts (single data message 0x04, multiple data message 0x80) and the checksum.
#ifndef ZQ_TOOLS_CALLERID_FIELDS_H
#define ZQ_TOOLS_CALLERID_FIELDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The receiver stores at most this many bytes of one message.
constexpr int callerid_stored_max = 62;

// `stored` bytes of a message (type, length, body, checksum) as one line of text.
std::string callerid_fields(const uint8_t *message, int stored);

// The same message as named fields, for programs that read them one by one.
struct callerid_decoded {
  // In message order: "layout" (SDM, MDM or "type 0xHH"); "date" ("MM-DD HH:MM", or the text
  // when it is not eight digits); "number" or "number_absent" ("unavailable", "private" or the
  // text); "name" or "name_absent"; other parameters as "parameter_0xHH"; and "problem" when
  // the bytes do not hold a whole message or a parameter does not fit. Text is printable
  // characters as they are and anything else as \xHH.
  std::vector<std::pair<std::string, std::string>> fields;
  int checksum = -1;  // 1 ok, 0 bad, -1 not a whole message
};
callerid_decoded callerid_decode(const uint8_t *message, int stored);

#endif
