#ifndef UT_TIME_H
#define UT_TIME_H

#endif
