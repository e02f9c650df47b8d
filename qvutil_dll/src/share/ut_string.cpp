// Memory and string helpers.
#include <cstdlib>
#include <cstring>

#include "qvutil.h"

extern "C" {

void* UT_malloc(size_t size) { return calloc(1, size ? size : 1); }

void UT_free(void* p) { free(p); }

void* UT_realloc(void* p, size_t size) { return realloc(p, size ? size : 1); }

char* UT_strAlloc(const char* text, const char*, int) {
  if (!text) return nullptr;
  return strdup(text);
}

char* UT_strrstr(const char* text, const char* part) {
  if (!text) return nullptr;
  size_t text_len = strlen(text);
  if (!part || !*part) return const_cast<char*>(text + text_len);
  size_t part_len = strlen(part);
  if (part_len > text_len) return nullptr;
  for (const char* p = text + (text_len - part_len);; --p) {
    if (memcmp(p, part, part_len) == 0) return const_cast<char*>(p);
    if (p == text) return nullptr;
  }
}

int UT_EndsWith(const char* text, const char* end) {
  if (!text || !end || !*text || !*end) return 0;
  size_t text_len = strlen(text), end_len = strlen(end);
  return end_len <= text_len && memcmp(text + text_len - end_len, end, end_len) == 0;
}

}  // extern "C"
