// Filters. (Stub: frame in progress.)
#include "filters.h"

// Keeps one word of filter bits that setDefaultFilter and clearDefaultFilter change. Lookups
// answer with that word whatever the pattern or method, whatkind adding 0x1000, so at first it
// returns 0x19C2.
int Default_Filter = 0x9C2;

int addFilters(char**, int, filter_t) { return 1; }
int addFilter(char*, char*, filter_t) { return 1; }
int checkFilter(char*) { return 1; }
int str_to_mt(char*, char**) { return Default_Filter; }
int findFilter(const char*, filter_t, filter_entry** matched) {
  if (matched) *matched = nullptr;
  return Default_Filter;
}
int whatkind(QVAPI_Method*) { return Default_Filter | 0x1000; }
int IsClassFiltered(QVAPI_Class*) { return 0; }
void setDefaultFilter(int bits) { Default_Filter |= bits; }
void clearDefaultFilter(int bits) { Default_Filter &= ~bits; }
const char* makeMethodName(const char*, const char*) { return ""; }
