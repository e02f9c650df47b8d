/* Snapshot record encodings, all little-endian whatever the machine:
   JInt   -1 and 0..32767 in 2 bytes, else 4 (high half with bit 15 set, then low half);
   JShort -1 and 0..127 in 1 byte, else 2 ((v >> 8) | 0x80, then v & 0xFF);
   JTime  0..0x7FFFFFFF in 4 bytes, else 8 (high word with bit 31 set, then low word);
   string u16 length (at most 65534) and the bytes, no terminator.
   Writers clamp a value to the nearest one that reads back, so that a reader never loses
   its place in the stream. */
#ifndef UT_RECORDS_H
#define UT_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UT_JINT_MAX 0x7FFEFFFF
#define UT_JSHORT_MAX 0x7EFF
#define UT_STRING_MAX 65534

int UT_WriteJInt(char* p, int value);
int UT_WriteJShort(char* p, int value);
int UT_WriteJTime(char* p, uint32_t high, uint32_t low);
int UT_WriteString(char* p, const char* s);

/* Record writers: each advances *cursor past the record. */
void UT_SnapWriteClass(char** cursor, int class_id, uint32_t time_high, uint32_t time_low,
                       const char* name, const char* source, int method_count);
int UT_SnapGetWriteClassLength(const char* name, const char* source);
void UT_SnapWriteMethod(char** cursor, int method_id, int class_id, const char* name,
                        const char* signature);
int UT_SnapGetWriteMethodLength(const char* name, const char* signature);
void UT_SnapWriteMethodLines(char** cursor, int method_id, int line_count, int first_line);
int UT_SnapGetWriteMethodLinesLength(void);
/* A clear time of 0 is written as the start time. */
void UT_SnapWriteTimes(char** cursor, uint32_t start_high, uint32_t start_low,
                       uint32_t clear_high, uint32_t clear_low, uint32_t current_high,
                       uint32_t current_low);
void UT_SnapWriteSnapshotBroad(char** cursor, const char* name, int kind);
int UT_SnapGetWriteSnapshotBroadLength(const char* name);

/* Readers. order 1: the bytes are little-endian; any other value: big-endian. len, when not
   NULL, receives the bytes consumed. */
unsigned int UT_ConvertU1(const char* p);
int UT_ConvertChar(const char* p);
unsigned int UT_ConvertU2(const char* p, int order);
int UT_ConvertShort(const char* p, int order);
uint32_t UT_ConvertU4(const char* p, int order);
uint64_t UT_ConvertU8(const char* p, int order);
uint32_t UT_ConvertID(const char* p);
int UT_ConvertJInt(const char* p, int order, int* len);
int UT_ConvertJShort(const char* p, int* len);
int64_t UT_ConvertJTime(const char* p, int order, int* len);
/* A new NUL-terminated copy (free it with free). */
char* UT_ConvertString(const char* p, int order, int* len);
int UT_GetFirstByte(uint32_t word);
/* The host's byte order: 0 big-endian, 1 little-endian. */
int UT_GetEndian(void);

#ifdef __cplusplus
}
#endif

#endif
