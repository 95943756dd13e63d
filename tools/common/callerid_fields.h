// The fields of an on-hook caller-ID message as an application reads them: the two common
// layouts (single data message 0x04, multiple data message 0x80) and the checksum.
#ifndef ZQ_TOOLS_CALLERID_FIELDS_H
#define ZQ_TOOLS_CALLERID_FIELDS_H

#include <cstdint>
#include <string>

// The receiver stores at most this many bytes of one message.
constexpr int callerid_stored_max = 62;

// `stored` bytes of a message (type, length, body, checksum) as one line of text.
std::string callerid_fields(const uint8_t *message, int stored);

#endif
