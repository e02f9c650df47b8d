// The stand-in viewer's parts.
#ifndef QV_VIEW_H
#define QV_VIEW_H

// Prints the heap sections of an open heap snapshot file (file id from UT_OpenFile); false when
// they cannot be read.
bool qv_view_heap(int fileId, const char* file);

#endif
