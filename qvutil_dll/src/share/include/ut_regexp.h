#ifndef UT_REGEXP_H
#define UT_REGEXP_H

#endif
