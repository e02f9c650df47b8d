#ifndef UT_SNAPSHOT_H
#define UT_SNAPSHOT_H

#endif
