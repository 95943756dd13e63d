// DbgPrint and DbgPrintEx: the format turned into text as the kernel debugger prints it (with
// the kernel's own conversions) and handed to the trace sink; DbgBreakPoint and ASSERT failures
// as faults.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "internal.h"

using sim::core::fault;

namespace {

// printf with the kernel's extra conversions: %wZ (PUNICODE_STRING), %Z (PANSI_STRING),
// %ws / %S (wide string), %wc / %C (wide character), and the I64 size prefix.
std::string format_kernel(const char* fmt, va_list ap) {
  std::string out;
  // Every branch of this loop moves p forward and stops at the terminator at the latest, so a
  // format that ends in the middle of a conversion ends the loop. Format itself is dereferenced at
  // once and must not be null.
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      p++;
      continue;
    }
    // The conversion is rebuilt in spec piece by piece, flags, width and precision, while the size
    // prefix goes into len. The prefix is left out of spec because the argument is fetched here
    // and handed to snprintf in one fixed type.
    std::string spec = "%";
    while (*p && strchr("-+ #0", *p)) spec += *p++;
    if (*p == '*') {
      // A '*' takes its argument now and becomes digits, since snprintf later receives the value
      // alone. A width of -8 turns into "%-8", which still means left-justified in 8 columns.
      spec += std::to_string(va_arg(ap, int));
      p++;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        p++;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    enum { kInt, kLong, kLongLong, kSize, kShort, kChar, kWide } len = kInt;
    // Longer prefixes are tested before the shorter ones they begin with: I64 before I, ll before
    // l, hh before h. Otherwise "%I64d" would be taken as a size_t followed by the unknown
    // conversion '6'.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      len = kLongLong;
      p += 3;
    } else if (*p == 'l' && p[1] == 'l') {
      len = kLongLong;
      p += 2;
    } else if (*p == 'l') {
      len = kLong;
      p++;
    } else if (*p == 'h' && p[1] == 'h') {
      len = kChar;
      p += 2;
    } else if (*p == 'h') {
      len = kShort;
      p++;
    } else if (*p == 'z' || *p == 'I') {
      len = kSize;
      p++;
    } else if (*p == 'w') {
      len = kWide;
      p++;
    }
    // At the end of the string conv is 0 and p stays on the terminator, so a lone trailing '%'
    // reaches the default case and is printed as it stands.
    char conv = *p ? *p++ : '\0';
    char buf[128];
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      std::string s = spec;
      long long v;
      bool is_signed = conv == 'd' || conv == 'i';
      // The type given to va_arg must match what the caller pushed, or later arguments are read
      // from the wrong place. Everything is then widened to long long so that one "ll" format
      // serves all sizes.
      switch (len) {
      case kLongLong:
        v = va_arg(ap, long long);
        break;
      case kLong:
        v = is_signed ? (long long)va_arg(ap, long) : (long long)va_arg(ap, unsigned long);
        break;
      case kSize:
        v = (long long)va_arg(ap, size_t);
        break;
      default: {
        int iv = va_arg(ap, int);
        // Unsigned conversions go through unsigned first, so the sign is not extended: -1 with %x
        // prints ffffffff, not sixteen f's. Short and char are cut down the same way: 0x12345 with
        // %hx prints 2345.
        v = is_signed ? (long long)iv : (long long)(unsigned)iv;
        if (len == kShort) v = is_signed ? (long long)(short)iv : (long long)(unsigned short)iv;
        if (len == kChar) v = is_signed ? (long long)(signed char)iv : (long long)(unsigned char)iv;
      }
      }
      s += "ll";
      s += conv;
      snprintf(buf, sizeof buf, s.c_str(), v);
      out += buf;
      break;
    }
    case 'c':
    case 'C': {
      int ch = va_arg(ap, int);
      if (len == kWide || conv == 'C') {
        wchar_t w = wchar_t(ch);
        out += sim::core::narrow(&w, 1);
      } else {
        out += char(ch);
      }
      break;
    }
    case 's':
    case 'S': {
      std::string text;
      if (len == kWide || conv == 'S') {
        const wchar_t* w = va_arg(ap, const wchar_t*);
        // Wide text is narrowed first, so width and precision are applied to the narrowed string
        // by the same "%s" path as plain text. A null pointer prints "(null)" in both forms.
        text = w ? sim::core::narrow(w, wcslen(w)) : "(null)";
      } else {
        const char* s = va_arg(ap, const char*);
        text = s ? s : "(null)";
      }
      std::string s = spec + "s";
      std::vector<char> big(text.size() + 256);
      snprintf(big.data(), big.size(), s.c_str(), text.c_str());
      out += big.data();
      break;
    }
    case 'Z': {
      std::string text;
      if (len == kWide) {
        const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
        // Length counts bytes and the buffer need not be terminated, so the text is built from
        // pointer and count, without looking for a NUL.
        text = u && u->Buffer ? sim::core::narrow(u->Buffer, u->Length / sizeof(WCHAR)) : "(null)";
      } else {
        const ANSI_STRING* a = va_arg(ap, const ANSI_STRING*);
        text = a && a->Buffer ? std::string(a->Buffer, a->Length) : "(null)";
      }
      out += text;
      break;
    }
    case 'p': {
      snprintf(buf, sizeof buf, "%p", va_arg(ap, void*));
      out += buf;
      break;
    }
    case 'f':
    case 'g':
    case 'e': {
      std::string s = spec + conv;
      snprintf(buf, sizeof buf, s.c_str(), va_arg(ap, double));
      out += buf;
      break;
    }
    default:
      // An unknown conversion is copied unchanged from its '%' on, and no argument is fetched for
      // its value.
      out.append(start, p);
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::string text = format_kernel(Format, ap);
  va_end(ap);
  sim::core::record_trace(std::move(text));
  return STATUS_SUCCESS;
}

// Component and level are ignored, so nothing is filtered: each message is recorded just as
// DbgPrint records it.
extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  (void)ComponentId;
  (void)Level;
  va_list ap;
  va_start(ap, Format);
  std::string text = format_kernel(Format, ap);
  va_end(ap);
  sim::core::record_trace(std::move(text));
  return STATUS_SUCCESS;
}

extern "C" VOID DbgBreakPoint(void) { fault("DbgBreakPoint"); }

extern "C" VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
  // The last two %s are both empty without a message, so the text ends at the line number; with
  // the message "bad" it ends in ": bad".
  fault("ASSERT(%s) failed at %s:%u%s%s", static_cast<const char*>(FailedAssertion), static_cast<const char*>(FileName),
        LineNumber, Message ? ": " : "", Message ? Message : "");
}
