// Caller-ID fields, as sigvox-scan and zqrec print them.
#include "callerid_fields.h"

#include <cstdio>

namespace {

// Printable text as it is, anything else as \xHH.
std::string text_of(const uint8_t *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      out += static_cast<char>(p[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      out += hex;
    }
  }
  return out;
}

// "MMDDHHMM" as "MM-DD HH:MM"; anything else as text.
std::string date_of(const uint8_t *p, size_t n) {
  bool digits = n == 8;
  for (size_t i = 0; digits && i < n; ++i) digits = p[i] >= '0' && p[i] <= '9';
  if (!digits) return "\"" + text_of(p, n) + "\"";
  const std::string s(reinterpret_cast<const char *>(p), n);
  return s.substr(0, 2) + "-" + s.substr(2, 2) + " " + s.substr(4, 2) + ":" + s.substr(6, 2);
}

// Reason for absence: "O" out of area, "P" private.
std::string absence_of(const uint8_t *p, size_t n) {
  if (n == 1 && p[0] == 'O') return "unavailable";
  if (n == 1 && p[0] == 'P') return "private";
  return "absent \"" + text_of(p, n) + "\"";
}

std::string decode_sdm(const uint8_t *body, size_t n) {
  if (n < 8) return "SDM body of " + std::to_string(n) + " bytes is too short for a date";
  std::string out = "SDM date " + date_of(body, 8);
  const uint8_t *number = body + 8;
  const size_t len = n - 8;
  if (len == 1 && (number[0] == 'O' || number[0] == 'P')) {
    out += ", number " + absence_of(number, len);
  } else {
    out += ", number " + text_of(number, len);
  }
  return out;
}

std::string decode_mdm(const uint8_t *body, size_t n) {
  std::string out = "MDM";
  const char *sep = " ";
  size_t at = 0;
  while (at < n) {
    const uint8_t type = body[at];
    char t[64];
    if (at + 2 > n) {
      std::snprintf(t, sizeof t, "%sparameter 0x%02x has no length", sep, type);
      return out + t;
    }
    const size_t len = body[at + 1];
    const uint8_t *v = body + at + 2;
    if (at + 2 + len > n) {
      std::snprintf(t, sizeof t, "%sparameter 0x%02x runs past the message", sep, type);
      return out + t;
    }
    out += sep;
    switch (type) {
    case 0x01:
      out += "date " + date_of(v, len);
      break;
    case 0x02:
      out += "number " + text_of(v, len);
      break;
    case 0x04:
      out += "number " + absence_of(v, len);
      break;
    case 0x07:
      out += "name \"" + text_of(v, len) + "\"";
      break;
    case 0x08:
      out += "name " + absence_of(v, len);
      break;
    default:
      std::snprintf(t, sizeof t, "parameter 0x%02x \"", type);
      out += t + text_of(v, len) + "\"";
    }
    sep = ", ";
    at += 2 + len;
  }
  return out;
}

// Reason for absence as a field's value.
std::string absence_value(const uint8_t *p, size_t n) {
  if (n == 1 && p[0] == 'O') return "unavailable";
  if (n == 1 && p[0] == 'P') return "private";
  return text_of(p, n);
}

std::string date_value(const uint8_t *p, size_t n) {
  const std::string d = date_of(p, n);
  return d[0] == '"' ? text_of(p, n) : d;
}

using field_list = std::vector<std::pair<std::string, std::string>>;

void fields_sdm(const uint8_t *body, size_t n, field_list *out) {
  if (n < 8) {
    out->emplace_back("problem", "SDM body of " + std::to_string(n) + " bytes is too short for a date");
    return;
  }
  out->emplace_back("date", date_value(body, 8));
  const uint8_t *number = body + 8;
  const size_t len = n - 8;
  if (len == 1 && (number[0] == 'O' || number[0] == 'P')) {
    out->emplace_back("number_absent", absence_value(number, len));
  } else {
    out->emplace_back("number", text_of(number, len));
  }
}

void fields_mdm(const uint8_t *body, size_t n, field_list *out) {
  size_t at = 0;
  while (at < n) {
    const uint8_t type = body[at];
    char t[64];
    if (at + 2 > n) {
      std::snprintf(t, sizeof t, "parameter 0x%02x has no length", type);
      out->emplace_back("problem", t);
      return;
    }
    const size_t len = body[at + 1];
    const uint8_t *v = body + at + 2;
    if (at + 2 + len > n) {
      std::snprintf(t, sizeof t, "parameter 0x%02x runs past the message", type);
      out->emplace_back("problem", t);
      return;
    }
    switch (type) {
    case 0x01:
      out->emplace_back("date", date_value(v, len));
      break;
    case 0x02:
      out->emplace_back("number", text_of(v, len));
      break;
    case 0x04:
      out->emplace_back("number_absent", absence_value(v, len));
      break;
    case 0x07:
      out->emplace_back("name", text_of(v, len));
      break;
    case 0x08:
      out->emplace_back("name_absent", absence_value(v, len));
      break;
    default:
      std::snprintf(t, sizeof t, "parameter_0x%02x", type);
      out->emplace_back(t, text_of(v, len));
    }
    at += 2 + len;
  }
}

}  // namespace

callerid_decoded callerid_decode(const uint8_t *m, int stored) {
  callerid_decoded d;
  if (stored < 3) {
    d.fields.emplace_back("problem", "message of " + std::to_string(stored) + " bytes");
    return d;
  }
  const int n = m[1];
  if (n + 3 > stored) {
    d.fields.emplace_back("problem", "length byte " + std::to_string(n) + " does not fit the " +
                                         std::to_string(stored) + " bytes received");
    return d;
  }
  unsigned sum = 0;
  for (int i = 0; i < n + 3; ++i) sum += m[i];
  d.checksum = (sum & 0xFF) == 0 ? 1 : 0;
  switch (m[0]) {
  case 0x04:
    d.fields.emplace_back("layout", "SDM");
    fields_sdm(m + 2, static_cast<size_t>(n), &d.fields);
    break;
  case 0x80:
    d.fields.emplace_back("layout", "MDM");
    fields_mdm(m + 2, static_cast<size_t>(n), &d.fields);
    break;
  default: {
    char t[24];
    std::snprintf(t, sizeof t, "type 0x%02x", m[0]);
    d.fields.emplace_back("layout", t);
  }
  }
  return d;
}

std::string callerid_fields(const uint8_t *m, int stored) {
  if (stored < 3) return "message of " + std::to_string(stored) + " bytes";
  const int n = m[1];
  if (n + 3 > stored) {
    return "length byte " + std::to_string(n) + " does not fit the " + std::to_string(stored) +
           " bytes received (the receiver stops at " + std::to_string(callerid_stored_max) + ")";
  }
  unsigned sum = 0;
  for (int i = 0; i < n + 3; ++i) sum += m[i];
  const char *checksum = (sum & 0xFF) == 0 ? "checksum ok" : "checksum BAD";
  std::string fields;
  switch (m[0]) {
  case 0x04:
    fields = decode_sdm(m + 2, static_cast<size_t>(n));
    break;
  case 0x80:
    fields = decode_mdm(m + 2, static_cast<size_t>(n));
    break;
  default: {
    char t[48];
    std::snprintf(t, sizeof t, "message type 0x%02x", m[0]);
    fields = t;
  }
  }
  return fields + "; " + checksum;
}
