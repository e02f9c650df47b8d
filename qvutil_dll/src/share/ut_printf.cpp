// UT_printf: the C library's conversions, except that a null string prints "(null)" and an
// unknown conversion is reported and skipped, like %n, which would write through its argument.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "qvutil.h"

namespace {

enum Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// Appends one conversion, formatted by the C library with the argument already fetched.
template <typename T>
void append(std::string& out, const std::string& conv, T value) {
  char small[128];
  int n = snprintf(small, sizeof small, conv.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  snprintf(&out[at], static_cast<size_t>(n) + 1, conv.c_str(), value);
  out.resize(at + static_cast<size_t>(n));
}

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Formats into out; args is consumed as the conversions ask.
void format(std::string& out, const char* fmt, va_list args) {
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* next = strchr(p, '%');
      size_t len = next ? static_cast<size_t>(next - p) : strlen(p);
      out.append(p, len);
      p += len;
      continue;
    }
    const char* start = p++;
    std::string conv = "%";
    while (is_flag(*p)) conv += *p++;
    if (*p == '*') {
      int width = va_arg(args, int);
      conv += std::to_string(width);  // a negative width is the '-' flag with its magnitude
      ++p;
    } else {
      while (is_digit(*p)) conv += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int precision = va_arg(args, int);
        if (precision >= 0) conv += "." + std::to_string(precision);  // negative: none
        ++p;
      } else {
        conv += '.';
        while (is_digit(*p)) conv += *p++;
      }
    }
    Length length = kNone;
    switch (*p) {
      case 'h':
        ++p;
        length = *p == 'h' ? (++p, kChar) : kShort;
        conv += length == kChar ? "hh" : "h";
        break;
      case 'l':
        ++p;
        length = *p == 'l' ? (++p, kLongLong) : kLong;
        conv += length == kLongLong ? "ll" : "l";
        break;
      case 'j': ++p; length = kIntMax; conv += 'j'; break;
      case 'z': ++p; length = kSize; conv += 'z'; break;
      case 't': ++p; length = kPtrDiff; conv += 't'; break;
      case 'L': ++p; length = kLongDouble; conv += 'L'; break;
      default: break;
    }
    char conversion = *p;
    if (conversion == '\0') {
      out.append(start);  // an unfinished conversion at the end prints as it stands
      return;
    }
    ++p;
    conv += conversion;
    switch (conversion) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        switch (length) {
          case kLong: append(out, conv, va_arg(args, long)); break;
          case kLongLong: append(out, conv, va_arg(args, long long)); break;
          case kIntMax: append(out, conv, va_arg(args, intmax_t)); break;
          case kSize: append(out, conv, va_arg(args, size_t)); break;
          case kPtrDiff: append(out, conv, va_arg(args, ptrdiff_t)); break;
          default: append(out, conv, va_arg(args, int)); break;
        }
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == kLongDouble)
          append(out, conv, va_arg(args, long double));
        else
          append(out, conv, va_arg(args, double));
        break;
      case 'c':
        if (length == kLong)
          append(out, conv, va_arg(args, wint_t));
        else
          append(out, conv, va_arg(args, int));
        break;
      case 's':
        if (length == kLong) {
          const wchar_t* ws = va_arg(args, const wchar_t*);
          append(out, conv, ws ? ws : L"(null)");
        } else {
          const char* s = va_arg(args, const char*);
          append(out, conv, s ? s : "(null)");
        }
        break;
      case 'p':
        append(out, conv, va_arg(args, void*));
        break;
      case '%':
        out += '%';
        break;
      case 'n':
        // Never written through; its argument is passed over so later conversions line up.
        (void)va_arg(args, void*);
        fprintf(stderr, "UT_vprintf: unsupported format specifier %c\n", conversion);
        fflush(stderr);
        break;
      default:
        fprintf(stderr, "UT_vprintf: unsupported format specifier %c\n", conversion);
        fflush(stderr);
        break;
    }
  }
}

}  // namespace

extern "C" {

int UT_vprintf(const char* format_text, va_list arguments) {
  if (!format_text) return 0;
  std::string out;
  va_list args;
  va_copy(args, arguments);
  format(out, format_text, args);
  va_end(args);
  size_t written = fwrite(out.data(), 1, out.size(), stdout);
  return static_cast<int>(written);
}

int UT_printf(const char* format_text, ...) {
  va_list args;
  va_start(args, format_text);
  int n = UT_vprintf(format_text, args);
  va_end(args);
  return n;
}

}  // extern "C"
