/* Files and memory-mapped files: the layer under the snapshot file functions.
   A file handle is a heap cell holding the descriptor. Files opened here always get a
   descriptor above 2, so that they never alias the standard streams. Failures return 0 or
   NULL and leave their text for UT_ErrorMessage(). */
#ifndef UT_FILE_H
#define UT_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One slot of the open snapshot file table (ids 1 to UT_MAX_OPEN_FILES). */
typedef struct UT_OpenFileEntry {
  void* mapping;         /* start of the file's mapping, NULL when none */
  int* handle;           /* NULL while the slot is free */
  void* header;          /* the mapped header once the file is a valid snapshot */
  char* name;            /* owned copy of the file's name */
  int keep;              /* keep mark */
  size_t map_length;     /* bytes mapped at mapping */
  uint64_t file_length;  /* the file's length when it was mapped */
} UT_OpenFileEntry;

/* Creates name exclusively (mode 0666 less the umask), for reading and writing. */
int* RealLockFile(const char* name);
/* Opens an existing file for reading and maps it privately (copy-on-write: changes made
   through the mapping never reach the file), with extend zeroed bytes of room after the
   file's data. */
int* UT_RealOpenFile(const char* name, UT_OpenFileEntry* entry, int extend);
/* Allocates the open file to length bytes and maps it shared for reading and writing; copies
   data (when not NULL) to its start. */
int* UT_RealCreateSnapshot(int* handle, const char* name, const char* data, int64_t length,
                           UT_OpenFileEntry* entry);
/* Removes the length bytes mapped at mapping (when not NULL), closes the descriptor and frees
   the handle. 1 on success. With quiet, failures leave no text. */
int UT_RealCloseFile(int* handle, void* mapping, size_t length, int quiet);
/* Copies a whole file (an empty one too); copying a file onto itself does nothing. */
int UT_Copy(const char* from, const char* to);

/* Opens name for reading and writing, creating it when missing. */
int* UT_OpenFile_md(const char* name);
int UT_PositionFile_md(int* handle, int64_t offset);
/* Reads or writes exactly size bytes; a short read fails. */
int UT_ReadFile_md(int* handle, void* buffer, int size);
int UT_WriteFile_md(int* handle, const void* data, int length);
int UT_CloseFile_md(int* handle);

/* Stores message with the current system error as the last error. */
void UT_ErrorHandler(const char* message);
/* Makes and reserves (creates empty) a new file "QVR......" in directory, or in the working
   directory when it is NULL or empty; its name goes to out (out_size bytes). 1 on success;
   out is empty on failure. */
int UT_GetTempFileName(const char* directory, char* out, size_t out_size);
int UT_KeepSame(void);
int UT_FlushViewFile(void* mapping, int flags);

#ifdef __cplusplus
}
#endif

#endif
