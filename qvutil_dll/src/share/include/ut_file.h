#ifndef UT_FILE_H
#define UT_FILE_H

#endif
