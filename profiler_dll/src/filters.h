// Filters: which methods are recorded, hidden or charged to the caller.
#ifndef QV_FILTERS_H
#define QV_FILTERS_H

#include "qvapi.h"

enum filter_t { FILTER_METHODS = 0, FILTER_HIDDEN = 1, FILTER_MEMORY_METHODS = 2, FILTER_MEMORY_CLASSES = 3 };

struct filter_entry;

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

#endif
