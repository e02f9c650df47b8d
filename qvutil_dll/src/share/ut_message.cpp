// The last-error text and the diagnostic lines.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvutil.h"
#include "ut_internal.h"

namespace {
// One per thread: a failing call reads back its own text even while other threads fail too.
thread_local char error_message[1000];
}

extern "C" {

char* UT_ErrorMessage(void) { return error_message; }

void ut_set_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(error_message, sizeof error_message, format, ap);
  va_end(ap);
}

void ut_set_error_errno(const char* message, int err) {
  char buf[256];
  const char* text = nullptr;
  if (err != 0) {
    // GNU strerror_r returns the text, possibly in a static string rather than buf.
    text = strerror_r(err, buf, sizeof buf);
    if (text && strncmp(text, "Unknown error", 13) == 0) text = nullptr;
  }
  if (text)
    snprintf(error_message, sizeof error_message, "%s::%s", message ? message : "", text);
  else
    snprintf(error_message, sizeof error_message, "%s::error number %d", message ? message : "", err);
}

void UT_Fatal(const char* file, int line, const char* text) {
  fprintf(stderr, "%s::%d %s\n", file ? file : "", line, text ? text : "");
  fflush(stderr);
}

void UT_FatalParam(const char* file, int line, const char* format, ...) {
  fprintf(stderr, "%s::%d ", file ? file : "", line);
  if (format) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
  }
  fputc('\n', stderr);
  fflush(stderr);
}

void MallocFailed(const char* file, int line) {
  fprintf(stderr, "Internal error ** qvutil_dll malloc failed at %s %d\n", file ? file : "", line);
  fputs("This was probably caused by a lack of memory.\n", stderr);
  fputs("Try either increasing your swap space or\n", stderr);
  fputs("reducing the amount of instrumentation requested\n", stderr);
  fflush(stderr);
  exit(1);
}

}  // extern "C"
