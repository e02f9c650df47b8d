/* Name patterns: '*' stands for any run of characters; '.' and '/' compare equal. */
#ifndef UT_REGEXP_H
#define UT_REGEXP_H

#ifdef __cplusplus
extern "C" {
#endif

/* A compiled pattern. Every text is an owned copy. */
typedef struct UT_Regexp {
  char* pattern;     /* the whole pattern as given */
  char* prefix;      /* text before the first '*' (possibly empty) */
  char* suffix;      /* text after the last '*', NULL when empty */
  int exact;         /* 1 when the pattern has no '*' */
  int prefix_length;
  int suffix_length;
  int minimum_length; /* shortest name that can match */
  int piece_count;   /* number of middle pieces */
  char** pieces;     /* texts between consecutive '*', in order; NULL entries are empty */
  int ignore_case;
} UT_Regexp;

/* NULL when pattern is NULL. A run of '*' counts as one '*'. */
UT_Regexp* UT_RegexpMakeExpr(const char* pattern, int ignore_case);
/* 1 when name matches; a NULL or empty name never matches, the name "*" always does. */
int UT_RegexpMatch(UT_Regexp* expr, const char* name);
/* 1 when both have the same ignore-case setting and the same pattern text. */
int UT_RegexpSame(UT_Regexp* a, UT_Regexp* b);
/* 1 when expr is case-sensitive and its pattern text is exactly text. */
int UT_RegexpSameString(UT_Regexp* expr, const char* text);
void UT_RegexpDelRegexp(UT_Regexp* expr);

#ifdef __cplusplus
}
#endif

#endif
