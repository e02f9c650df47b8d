// Filters: which methods are recorded, hidden or charged to the caller.
#ifndef QV_FILTERS_H
#define QV_FILTERS_H

#include <string>

#include "qvapi.h"
#include "ut_regexp.h"

enum filter_t { FILTER_METHODS = 0, FILTER_HIDDEN = 1, FILTER_MEMORY_METHODS = 2, FILTER_MEMORY_CLASSES = 3 };

// The word of a filter string that failed to parse; lookups ignore an entry that holds it.
enum { FILTER_BAD = 0x10 };

// One filter or trigger entry: a class pattern, a method pattern ("*" when the pattern names no
// method) and a value (a flag word, or for a trigger its record).
struct filter_entry {
  filter_entry(const char* pattern, long value);
  ~filter_entry();
  filter_entry(const filter_entry&) = delete;
  filter_entry& operator=(const filter_entry&) = delete;
  // The name's class part matches, and its method part when it has one.
  bool match(const char* name) const;
  // The pattern's parts equal this entry's texts exactly.
  bool exactMatch(const char* pattern) const;

  UT_Regexp* classPattern;
  UT_Regexp* methodPattern;
  std::string classText;
  std::string methodText;
  bool hasMethod;
  long value;
  filter_entry* next;
};
typedef filter_entry TypeNode;

extern int Default_Filter;

int addFilters(char** strings, int n, filter_t kind);
int addFilter(char* pattern, char* letters, filter_t kind);
int checkFilter(char* pattern);
int str_to_mt(char* letters, char** rest);
int findFilter(const char* name, filter_t kind, filter_entry** matched = nullptr);
int whatkind(QVAPI_Method* method);
int IsClassFiltered(QVAPI_Class* cls);
void setDefaultFilter(int bits);
void clearDefaultFilter(int bits);
// "class::method"; the buffer grows to the name's length and is the caller thread's own.
const char* makeMethodName(const char* className, const char* methodName);
// The class and method parts of a pattern or name; false when there is no method part.
bool splitString(const char* text, std::string* classPart, std::string* methodPart);
// The head of a list (newest first).
filter_entry* filterList(filter_t kind);

#endif
