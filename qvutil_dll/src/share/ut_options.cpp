// Option syntax: name=value1,value2,... and the line reader for option files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvutil.h"

namespace {

// Option names are ASCII; the VM may have switched the C locale, so lower-case by hand.
inline int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

char* copy_or_die(const char* text, size_t len) {
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) MallocFailed(__FILE__, __LINE__);
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// Calls fn(start, length) for each non-empty run between commas.
template <typename Fn>
void for_each_value(const char* values, Fn fn) {
  const char* p = values;
  while (*p) {
    while (*p == ',') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ',') ++p;
    fn(start, static_cast<size_t>(p - start));
  }
}

}  // namespace

extern "C" {

char** UT_parseOption(const char* option, char** name, int* count) {
  if (!option) option = "";
  const char* eq = strchr(option, '=');
  size_t name_len = eq ? static_cast<size_t>(eq - option) : strlen(option);
  if (name) *name = copy_or_die(option, name_len);

  const char* values = eq ? eq + 1 : "";
  int n = 0;
  for_each_value(values, [&](const char*, size_t) { ++n; });
  if (count) *count = n;
  if (n == 0) return nullptr;

  char** list = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(n)));
  if (!list) MallocFailed(__FILE__, __LINE__);
  int i = 0;
  for_each_value(values, [&](const char* start, size_t len) { list[i++] = copy_or_die(start, len); });
  return list;
}

char* UT_getOptionValue(const char* option) {
  int count = 0;
  char** values = UT_parseOption(option, nullptr, &count);
  char* result = nullptr;
  if (count == 1) {
    result = values[0];
  } else {
    for (int i = 0; i < count; ++i) free(values[i]);
  }
  free(values);
  return result;
}

char* UT_getOptionListValue(char** list, int count, const char* name) {
  if (!list || !name) return nullptr;
  if (count < 0) count = 1000;
  for (int i = 0; i < count && list[i]; ++i) {
    if (UT_compareOption(list[i], name)) return UT_getOptionValue(list[i]);
  }
  return nullptr;
}

int UT_compareOption(const char* option, const char* name) {
  if (!option) option = "";
  if (!name) name = "";
  size_t i = 0;
  for (; name[i]; ++i) {
    if (lower(static_cast<unsigned char>(option[i])) != lower(static_cast<unsigned char>(name[i])))
      return 0;
  }
  return option[i] == '\0' || option[i] == '=';
}

int UT_strcasecmp(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; ++a, ++b) {
    int d = lower(static_cast<unsigned char>(*a)) - lower(static_cast<unsigned char>(*b));
    if (d != 0 || *a == '\0') return d;
  }
}

int UT_strncasecmp(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  if (!a) a = "";
  if (!b) b = "";
  for (int i = 0;; ++i) {
    int d = lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
    if (d != 0 || a[i] == '\0' || i == n - 1) return d;
  }
}

char* UT_ReadFileLine(FILE* file) {
  // Grows to the longest line read so far on this thread; a line is never split. A line longer
  // than UT_MAX_FILE_LINE ends the reading with errno EFBIG (so that a file without line ends,
  // such as a device, cannot fill the memory); a read error ends it with ferror set.
  struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { free(text); }
  };
  thread_local LineBuffer buffer;
  if (!file) return nullptr;
  for (;;) {
    size_t len = 0;
    bool any = false;
    errno = 0;
    for (int c; (c = getc_unlocked(file)) != EOF;) {
      any = true;
      if (c == '\n') break;
      if (len >= UT_MAX_FILE_LINE) {
        errno = EFBIG;
        return nullptr;
      }
      if (len + 2 > buffer.capacity) {
        size_t want = buffer.capacity ? buffer.capacity * 2 : 256;
        if (want > UT_MAX_FILE_LINE + 2) want = UT_MAX_FILE_LINE + 2;
        char* grown = static_cast<char*>(realloc(buffer.text, want));
        if (!grown) MallocFailed(__FILE__, __LINE__);
        buffer.text = grown;
        buffer.capacity = want;
      }
      buffer.text[len++] = static_cast<char>(c);
    }
    if (!any) return nullptr;
    if (!buffer.text) {  // an empty first line
      buffer.text = static_cast<char*>(malloc(256));
      if (!buffer.text) MallocFailed(__FILE__, __LINE__);
      buffer.capacity = 256;
    }
    char* line = buffer.text;
    line[len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    if (len >= 2 && line[0] == '/' && line[1] == '/') continue;
    if (strspn(line, " ") == len) continue;  // empty or only blanks
    return line;
  }
}

}  // extern "C"
