// Name patterns for filters and triggers: a fixed prefix, a fixed suffix and middle pieces found
// left to right. Leftmost matching of each piece is never worse than any other choice, so no
// backtracking is needed.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qvutil.h"

namespace {

void* checked_malloc(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) MallocFailed(__FILE__, __LINE__);
  return p;
}

char* copy_text(const char* text, size_t length) {
  char* p = static_cast<char*>(checked_malloc(length + 1));
  memcpy(p, text, length);
  p[length] = '\0';
  return p;
}

inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Package separators may be written either way.
inline bool same_char(unsigned char a, unsigned char b, bool ignore_case) {
  if (a == b) return true;
  if ((a == '/' && b == '.') || (a == '.' && b == '/')) return true;
  return ignore_case && upper(a) == upper(b);
}

bool compare_all(const char* a, const char* b, bool ignore_case) {
  for (;; ++a, ++b) {
    if (*a == '\0' || *b == '\0') return *a == *b;
    if (!same_char(*a, *b, ignore_case)) return false;
  }
}

// The first n characters; fails when either text ends sooner.
bool compare_n(const char* a, const char* b, size_t n, bool ignore_case) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == '\0' || b[i] == '\0') return false;
    if (!same_char(a[i], b[i], ignore_case)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

UT_Regexp* UT_RegexpMakeExpr(const char* pattern, int ignore_case) {
  if (!pattern) return nullptr;
  size_t length = strlen(pattern);
  if (length > INT_MAX) return nullptr;
  UT_Regexp* re = static_cast<UT_Regexp*>(checked_malloc(sizeof(UT_Regexp)));
  memset(re, 0, sizeof *re);
  re->pattern = copy_text(pattern, length);
  re->ignore_case = ignore_case != 0;

  const char* first = strchr(pattern, '*');
  if (!first) {
    re->exact = 1;
    re->prefix = copy_text(pattern, length);
    re->prefix_length = static_cast<int>(length);
    re->minimum_length = static_cast<int>(length);
    return re;
  }
  const char* last = strrchr(pattern, '*');
  re->prefix_length = static_cast<int>(first - pattern);
  re->prefix = copy_text(pattern, first - pattern);
  re->suffix_length = static_cast<int>(pattern + length - (last + 1));
  if (re->suffix_length > 0) re->suffix = copy_text(last + 1, re->suffix_length);

  // Middle pieces lie between consecutive stars; a run of stars delimits nothing inside it.
  int count = 0;
  for (const char* p = first; p < last; ++p)
    if (p[0] == '*' && p[1] != '*') ++count;
  re->piece_count = count;
  re->pieces = static_cast<char**>(checked_malloc(sizeof(char*) * (count ? count : 1)));
  size_t minimum = re->prefix_length + re->suffix_length;
  int i = 0;
  for (const char* p = first; p < last;) {
    while (*p == '*') ++p;
    if (p > last) break;
    const char* end = strchr(p, '*');
    re->pieces[i++] = copy_text(p, end - p);
    minimum += end - p;
    p = end;
  }
  re->minimum_length = static_cast<int>(minimum);
  return re;
}

int UT_RegexpMatch(UT_Regexp* re, const char* name) {
  if (!re || !name || name[0] == '\0') return 0;
  if (name[0] == '*' && name[1] == '\0') return 1;
  bool icase = re->ignore_case != 0;
  size_t length = strlen(name);
  if (re->exact)
    return length == static_cast<size_t>(re->minimum_length) && compare_all(re->pattern, name, icase);
  if (length < static_cast<size_t>(re->minimum_length)) return 0;
  if (!compare_n(name, re->prefix, re->prefix_length, icase)) return 0;
  if (re->suffix_length > 0 &&
      !compare_n(name + length - re->suffix_length, re->suffix, re->suffix_length, icase))
    return 0;
  // Each piece must lie wholly between the prefix and the suffix, after the previous piece.
  const char* from = name + re->prefix_length;
  const char* limit = name + length - re->suffix_length;
  for (int i = 0; i < re->piece_count; ++i) {
    const char* piece = re->pieces[i];
    if (!piece) continue;
    size_t n = strlen(piece);
    const char* at = from;
    while (at + n <= limit && !compare_n(at, piece, n, icase)) ++at;
    if (at + n > limit) return 0;
    from = at + n;
  }
  return 1;
}

int UT_RegexpSame(UT_Regexp* a, UT_Regexp* b) {
  if (!a || !b) return 0;
  return a->ignore_case == b->ignore_case && strcmp(a->pattern, b->pattern) == 0;
}

int UT_RegexpSameString(UT_Regexp* re, const char* text) {
  if (!re || !text) return 0;
  return !re->ignore_case && strcmp(re->pattern, text) == 0;
}

void UT_RegexpDelRegexp(UT_Regexp* re) {
  if (!re) return;
  free(re->pattern);
  free(re->prefix);
  free(re->suffix);
  for (int i = 0; i < re->piece_count; ++i) free(re->pieces[i]);
  free(re->pieces);
  free(re);
}

}  // extern "C"
