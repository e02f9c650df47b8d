// Filters: lists of name patterns with flag words, the letters that build the words, and the
// lookups that give each method its flags. Lists change at start-up and under the global lock;
// lookups run under it too.
#include "filters.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "client.h"
#include "qvutil.h"

int Default_Filter = 0x9C2;

namespace {

filter_entry* lists[4] = {nullptr, nullptr, nullptr, nullptr};

struct Letter {
  char letter;
  int clear;
  int set;
};
const Letter kLetters[] = {
    {'L', 0x1, 0x1},        {'N', 0x1, 0},          {'V', 0x40E, 0x2},  {'I', 0x40E, 0x4},
    {'H', 0x40E, 0x8},      {'J', 0x40E, 0x400},    {'T', 0x8060, 0x20}, {'W', 0x8060, 0x40},
    {'P', 0x100, 0x100},    {'B', 0x100, 0},        {'S', 0x80, 0x80},  {'Z', 0x80, 0},
    {'E', 0x800, 0x800},    {'G', 0x800, 0}};

// Applies one letter to the word; false for an unknown letter.
bool applyLetter(char c, int* word) {
  c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (functionality == CLIENT_COVERAGE) {
    if (c == 'E') c = 'H';
    else if (c == 'I') c = 'V';
  }
  for (const Letter& l : kLetters) {
    if (l.letter == c) {
      *word = (*word & ~l.clear) | l.set;
      return true;
    }
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void destroyList(filter_t kind) {
  filter_entry* e = lists[kind];
  while (e != nullptr) {
    filter_entry* next = e->next;
    delete e;
    e = next;
  }
  lists[kind] = nullptr;
}

}  // namespace

bool splitString(const char* text, std::string* classPart, std::string* methodPart) {
  std::string t = text != nullptr ? text : "";
  classPart->clear();
  methodPart->clear();
  if (t == "*" || t == "*()") {
    *classPart = "*";
    *methodPart = "*";
    return true;
  }
  size_t colons = t.find("::");
  if (colons != std::string::npos) {
    *classPart = colons == 0 ? "*" : t.substr(0, colons);
    *methodPart = t.substr(colons + 2);
    return !methodPart->empty();
  }
  size_t paren = t.rfind('(');
  if (paren != std::string::npos) {
    size_t dot = paren == 0 ? std::string::npos : t.rfind('.', paren - 1);
    if (dot == std::string::npos || dot == 0) {
      *classPart = "*";
      *methodPart = t.substr(dot == 0 ? 1 : 0, paren - (dot == 0 ? 1 : 0));
    } else {
      *classPart = t.substr(0, dot);
      *methodPart = t.substr(dot + 1, paren - dot - 1);
    }
    return true;
  }
  *classPart = t;
  return false;
}

filter_entry::filter_entry(const char* pattern, long v)
    : classPattern(nullptr), methodPattern(nullptr), hasMethod(false), value(v), next(nullptr) {
  hasMethod = splitString(pattern, &classText, &methodText);
  classPattern = UT_RegexpMakeExpr(classText.c_str(), 0);
  methodPattern = UT_RegexpMakeExpr(hasMethod ? methodText.c_str() : "*", 0);
}

filter_entry::~filter_entry() {
  UT_RegexpDelRegexp(classPattern);
  UT_RegexpDelRegexp(methodPattern);
}

bool filter_entry::match(const char* name) const {
  std::string cls, method;
  bool withMethod = splitString(name, &cls, &method);
  if (!UT_RegexpMatch(classPattern, cls.c_str())) return false;
  return !withMethod || UT_RegexpMatch(methodPattern, method.c_str());
}

bool filter_entry::exactMatch(const char* pattern) const {
  std::string cls, method;
  bool withMethod = splitString(pattern, &cls, &method);
  if (cls != classText || withMethod != hasMethod) return false;
  return !withMethod || method == methodText;
}

filter_entry* filterList(filter_t kind) { return kind >= 0 && kind < 4 ? lists[kind] : nullptr; }

const char* makeMethodName(const char* className, const char* methodName) {
  static thread_local std::string name;
  name.assign(className != nullptr ? className : "");
  name += "::";
  name += methodName != nullptr ? methodName : "";
  return name.c_str();
}

int checkFilter(char* pattern) {
  if (pattern == nullptr) return 0;
  const char* p = pattern;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '\0') return 0;
  bool separator = false;  // one "()" or "::" in all
  for (size_t i = 0; p[i] != '\0';) {
    char c = p[i];
    if (isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_' || c == '*' || c == '.' ||
        isspace(static_cast<unsigned char>(c))) {
      i++;
    } else if (c == '(' || c == ':') {
      char closing = c == '(' ? ')' : ':';
      if (p[i + 1] != closing || separator) return 0;
      separator = true;
      i += 2;
    } else if (c == '<' && i > 0 && p[i - 1] == '.') {
      size_t n = strncmp(p + i, "<init>", 6) == 0 ? 6 : strncmp(p + i, "<clinit>", 8) == 0 ? 8 : 0;
      if (n == 0) return 0;
      i += n;
      if (p[i] != '\0' && !(p[i] == '(' && p[i + 1] == ')')) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}

int str_to_mt(char* letters, char** rest) {
  int word = Default_Filter;
  if (rest != nullptr) *rest = letters;
  if (letters == nullptr) return word;
  if (strchr(letters, ',') == nullptr) {
    for (const char* p = letters; *p != '\0'; p++) {
      if (!applyLetter(*p, &word)) {
        fprintf(stderr, "bad method type format character %c in filter string <%s>\n", *p, letters);
        return FILTER_BAD;
      }
    }
    return word;
  }
  // A list: the first character of each item is the letter; the list ends at white space.
  char* p = letters;
  while (*p != '\0' && !isBlank(*p)) {
    if (*p != ',') {
      if (!applyLetter(*p, &word)) {
        fprintf(stderr, "bad method type format character %c in filter string <%s>\n", *p, letters);
        return FILTER_BAD;
      }
      while (*p != '\0' && *p != ',' && !isBlank(*p)) p++;
    }
    if (*p == ',') p++;
  }
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
  if (rest != nullptr) {
    if (*p == '\0') {
      fprintf(stderr, "Filter string <%s> too short\n", letters);
      return FILTER_BAD;
    }
    *rest = p;
  }
  return word;
}

int addFilter(char* pattern, char* letters, filter_t kind) {
  if (pattern == nullptr || letters == nullptr || kind < 0 || kind > 3) return 0;
  if (!checkFilter(pattern)) {
    fprintf(stderr, "Invalid filter string '%s'\n", pattern);
    return 0;
  }
  if (kind == FILTER_MEMORY_METHODS || kind == FILTER_MEMORY_CLASSES) {
    destroyList(kind);
    lists[kind] = new filter_entry(pattern, 0);
    return 1;
  }
  int word = str_to_mt(letters, nullptr);
  for (filter_entry* e = lists[kind]; e != nullptr; e = e->next) {
    if (!e->exactMatch(pattern)) continue;
    // A word that failed to parse changes nothing in an existing entry.
    if (word == FILTER_BAD) return 1;
    if (kind == FILTER_METHODS)
      e->value |= word;
    else
      e->value = (e->value & ~0x8) | word;
    return 1;
  }
  filter_entry* e = new filter_entry(pattern, word);
  e->next = lists[kind];
  lists[kind] = e;
  return 1;
}

int addFilters(char** strings, int n, filter_t kind) {
  if (strings == nullptr) return 0;
  for (int i = 0; i < n; i++) {
    if (strings[i] == nullptr) return 0;
    // The letters follow the last single ':'; the pattern itself may hold "::".
    std::string text = strings[i];
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || (colon > 0 && text[colon - 1] == ':')) {
      fprintf(stderr, "Invalid filter string '%s'\n", strings[i]);
      return 0;
    }
    std::string pattern = text.substr(0, colon), letters = text.substr(colon + 1);
    if (!addFilter(&pattern[0], &letters[0], kind)) return 0;
  }
  return 1;
}

int findFilter(const char* name, filter_t kind, filter_entry** matched) {
  if (matched != nullptr) *matched = nullptr;
  if (name == nullptr || kind < 0 || kind > 3) return Default_Filter;
  for (filter_entry* e = lists[kind]; e != nullptr; e = e->next) {
    if (!e->match(name)) continue;
    if (matched != nullptr) *matched = e;
    return (e->value & FILTER_BAD) ? Default_Filter : static_cast<int>(e->value);
  }
  return Default_Filter;
}

int whatkind(QVAPI_Method* method) {
  if (method == nullptr) return Default_Filter | 0x1000;
  const char* className = method->methodClass != nullptr ? method->methodClass->name : nullptr;
  int word = findFilter(makeMethodName(className, method->name), FILTER_METHODS);
  // An explicit clock letter stays; otherwise the client's default clock.
  if ((word & (CLOCK_CPU | CLOCK_TICKS)) == 0) {
    int clock = howTime & (CLOCK_CPU | CLOCK_TICKS);
    word |= clock != 0 ? clock : CLOCK_ELAPSED;
  }
  if (!(howInstrumenting & INSTR_LINE_TABLES)) {
    if (method->name != nullptr && method->name[0] == '<') word &= ~0x1;
  } else if (className != nullptr && (AG_ClassType(className) & 1)) {
    word &= ~0x1;
  }
  return word | 0x1000;
}

int IsClassFiltered(QVAPI_Class* cls) {
  if (cls == nullptr) return 0;
  return findFilter(cls->name, FILTER_METHODS) & 0xC;
}

void setDefaultFilter(int bits) { Default_Filter |= bits; }
void clearDefaultFilter(int bits) { Default_Filter &= ~bits; }
