// The computer information written into every run record.
#include <locale.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qvutil.h"

namespace {

char* owned(const char* text) {
  char* copy = strdup(text);
  if (!copy) MallocFailed(__FILE__, __LINE__);
  return copy;
}

// The locale that the environment selects for character classification, found the way
// setlocale(LC_CTYPE, "") would, but without changing the locale of the process we live in.
char* selected_ctype_locale() {
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(var);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (!name) return owned("C");
  locale_t probe = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (!probe) return owned("en.8859_1");
  freelocale(probe);
  return owned(name);
}

}  // namespace

extern "C" {

void UT_GetComputerInfo(UT_ComputerInfo* info) {
  if (!info) return;
  struct utsname names;
  if (uname(&names) == 0) {
    info->machine = owned(names.machine);
    info->system_name = owned(names.sysname);
    info->os_major_version = static_cast<int>(strtol(names.release, nullptr, 10));
  } else {
    info->machine = owned("Unknown");
    info->system_name = owned("Unknown");
    info->os_major_version = 0;
  }
  char host[2001];
  if (gethostname(host, sizeof host - 1) == 0) {
    host[sizeof host - 1] = '\0';
    info->host_name = owned(host);
  } else {
    info->host_name = owned("");
  }
  info->clock_rate = UT_GetClockRate();
  info->locale = selected_ctype_locale();
  info->supported_timings = UT_GetSupportedTimings();
}

void UT_SetDebug(int) {}

}  // extern "C"
