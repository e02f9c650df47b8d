/* Snapshot files: a 24-byte header, a table of 36-byte section entries with 12-character
   names, and the sections' data, each aligned to 8 bytes. Writers create files exclusively
   under fresh names and fill them through a shared mapping; readers map a file privately and
   check it before use. Open files are addressed by file ids 1 to UT_MAX_OPEN_FILES. */
#ifndef UT_SNAPSHOT_H
#define UT_SNAPSHOT_H

#include <stdint.h>

#include "ut_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UT_SNAPSHOT_MAGIC 0xCABE6DFEu
#define UT_SNAPSHOT_IDENTIFIER 2
#define UT_MAX_OPEN_FILES 50
#define UT_SECTION_NAME_LENGTH 12
#define UT_SNAPSHOT_NAME_SIZE 1024

/* Section types. */
enum {
  UT_SECTION_SYMBOL_TABLE = 1,
  UT_SECTION_LINE_INFO = 2,
  UT_SECTION_CCT_NODE = 3,
  UT_SECTION_VIEWER_INFO = 4,
  UT_SECTION_OBJECT_TABLE = 5,
  UT_SECTION_INSTANCE_SEQ = 6,
  UT_SECTION_REFERENCE_SEQ = 7,
  UT_SECTION_REFERER_SEQ = 8,
  UT_SECTION_STACK_TRACE = 9,
  UT_SECTION_FRAME_SEQ = 10,
  UT_SECTION_INFO_TABLE = 11,
  UT_SECTION_FRAME_TABLE = 12,
  UT_SECTION_FIELD_TABLE = 13,
  UT_SECTION_FIELD_SYMBOL = 14,
  UT_SECTION_METHOD_DATA = 15,
  UT_SECTION_HEAP_CHECKPOINT = 16
};

/* File kinds: their extensions are ".qvp", ".qvh" and ".qvc". */
enum { UT_KIND_PERFORMANCE = 1, UT_KIND_HEAP = 2, UT_KIND_COVERAGE = 3 };

/* The header as it lies in the file (24 bytes). */
typedef struct UT_FileHeader {
  uint32_t qelvar_magic;
  uint32_t identifier;
  uint32_t time;
  uint32_t size;            /* sum of the sections' sizes, without padding */
  uint32_t number_sections;
  uint32_t reserved;        /* sections added by the writer */
} UT_FileHeader;

/* A section table entry as it lies in the file (36 bytes). Its words are in the order its
   endian field names: 0 big-endian, anything else little-endian. */
typedef struct UT_FileSection {
  uint32_t endian;
  uint32_t type;
  uint32_t version;
  uint32_t offset_tab;
  uint32_t size_tab;
  char name[UT_SECTION_NAME_LENGTH]; /* NUL-padded, not necessarily terminated */
  uint32_t reserved;
} UT_FileSection;

/* The writer's entry: the table entry and the data to copy (NULL: the caller fills the
   section through UT_Read after the file is made). */
typedef struct UT_HeaderSection {
  UT_FileSection entry;
  const void* data;
} UT_HeaderSection;

/* The writer's header in memory; sections points into the same allocation. */
typedef struct UT_Header {
  uint32_t qelvar_magic;
  uint32_t identifier;
  uint32_t time;
  uint32_t size;
  uint32_t number_sections;
  uint32_t reserved;
  UT_HeaderSection* sections;
} UT_Header;

/* Writer. */
UT_Header* UT_NewHeader(int n);
/* Returns the new size total, or -1 when the header is full or the size is negative. The
   entry records the byte order the file is written in (the host's); endian is kept for the
   callers' sake only. */
int UT_AddSectionInfo(UT_Header* header, int endian, int type, int version, const char* name,
                      int size, const void* data);
int UT_CommitHeader(const UT_Header* header);
void UT_FreeHeader(UT_Header* header);
char* UT_GrabFile(const char* dir, const char* output_file, const char* name, int* file_id,
                  int kind, int exact);
int UT_CreateGenericSnapshot(int file_id, UT_Header* header);
int UT_createSnapshot(int kind, int file_id, const char* data, int symbol_size, int second_size,
                      int line_size);
int UT_CreateFile(const char* name, const char* data, int len);
int UT_WriteViewerInfoToFile(int file_id, const void* data, int len);
int UT_KeepFile(int file_id, const char* name);
int UT_CloseFile(int file_id);
/* The next free name in a static buffer of UT_SNAPSHOT_NAME_SIZE bytes, or NULL when the
   directory and base do not fit in it. */
char* UT_MakeSnapshotName(const char* dir, const char* base, const char* ext, int* counter,
                          int exact);
int UT_LockFile(const char* name);

/* Reader. */
int UT_OpenFile(const char* name, int extend, int accepted_identifiers);
void* UT_Read(int file_id, int type);
void* UT_ReadFile(int file_id, int type);
int UT_FileSize(int file_id, int type);
UT_FileHeader* UT_FileHeaderInfo(int file_id);
int UT_GetFileHeaderInfo(int file_id, uint32_t* magic, uint32_t* identifier, uint32_t* time,
                         uint32_t* size, uint32_t* number_sections);
int UT_GetFileSectionInfo(int file_id, int type, uint32_t* endian, uint32_t* version,
                          uint32_t* offset, uint32_t* size, char name[UT_SECTION_NAME_LENGTH]);
UT_FileSection* UT_FileSectionInfo(int file_id, int type);
UT_HeaderSection* UT_GetSectionInfo(UT_Header* header, int type);
int UT_CheckMagicEndian(uint32_t magic);
int UT_CheckSectionEndian(const UT_FileSection* entry);
int UT_FileCheckSectionEndian(int file_id, int type);
int UT_FileConvertSectionEndian(int file_id, int type);
void UT_DumpHeader(const UT_Header* header);
void UT_DumpSection(const UT_FileSection* entry);

#ifdef __cplusplus
}
#endif

#endif
