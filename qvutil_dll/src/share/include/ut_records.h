#ifndef UT_RECORDS_H
#define UT_RECORDS_H

#endif
