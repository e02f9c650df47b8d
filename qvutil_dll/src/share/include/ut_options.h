/* Option syntax: name=value1,value2,... with names compared case-insensitively. */
#ifndef UT_OPTIONS_H
#define UT_OPTIONS_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Splits the value part at ','; returns the values (NULL when none) and their count. When name
   is given it receives a new copy of the name part. */
char** UT_parseOption(const char* option, char** name, int* count);
/* A new copy of the single value, or NULL unless the option has exactly one value. */
char* UT_getOptionValue(const char* option);
/* The single value of the first entry of list (count entries, negative: up to 1000, stops at
   NULL) whose name matches name. */
char* UT_getOptionListValue(char** list, int count, const char* name);
/* 1 when option's name is name (case-insensitive, followed by end or '='). */
int UT_compareOption(const char* option, const char* name);
int UT_strcasecmp(const char* a, const char* b);
int UT_strncasecmp(const char* a, const char* b, int n);
/* The next meaningful line of an option file, or NULL at its end. The text is valid until the
   next call on the same thread. A line longer than UT_MAX_FILE_LINE characters is refused: NULL
   with errno EFBIG, and the rest of the file is not read. After a read error ferror(file) is set. */
#define UT_MAX_FILE_LINE (1024u * 1024u)
char* UT_ReadFileLine(FILE* file);

#ifdef __cplusplus
}
#endif

#endif
