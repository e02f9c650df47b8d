// Record classes of the snapshot stream: parsed by readers, written by the client.
// Parsing constructors read their record at *cursor and advance it; order is the byte order of
// the fixed-width fields (1 little-endian, anything else big-endian).
#ifndef SNAPRECORDS_H
#define SNAPRECORDS_H

#include <stdint.h>

#include "ut_records.h"

class Snap_Class;

class Snap_Method {
 public:
  int id;
  uint16_t classId;
  char* name;
  char* signature;
  Snap_Class* owner;
  short lineCount;
  int firstLine;

  Snap_Method() { init(); }
  Snap_Method(char** cursor, char order);
  ~Snap_Method();
  Snap_Method(const Snap_Method&) = delete;
  Snap_Method& operator=(const Snap_Method&) = delete;

  void init();
  // Reads line count and first line of a method-lines record whose method id was read.
  void addLine(char** cursor, char order);
  void write(char** cursor) const;       // method record
  void writeLines(char** cursor) const;  // method-lines record
  Snap_Method* clone() const;
  // Makes this a deep copy of from (the owner is left as it is).
  void copy(const Snap_Method* from);

 private:
  void release();
};

// A class owns the methods added to it and deletes them with itself.
class Snap_Class {
 public:
  int id;
  char* name;
  char* source;
  int methodCount;
  int numAdded;
  int64_t time;
  int value;
  Snap_Method** methods;

  Snap_Class() { init(); }
  Snap_Class(char** cursor, char order);
  ~Snap_Class();
  Snap_Class(const Snap_Class&) = delete;
  Snap_Class& operator=(const Snap_Class&) = delete;

  void init();
  void add(Snap_Method* method);
  int find(const Snap_Method* method) const;
  void setId(int id, int* next_method_id);
  void write(char** cursor) const;
  Snap_Class* clone() const;
  void copy(const Snap_Class* from);
  int capacity() const { return capacity_; }

 private:
  void release();
  int capacity_;
};

class Snap_SnapshotTimes {
 public:
  int64_t vmStartTime;
  int64_t clearTime;
  int64_t currentTime;

  Snap_SnapshotTimes() : vmStartTime(0), clearTime(0), currentTime(0) {}
  Snap_SnapshotTimes(char** cursor, char order);
  void write(char** cursor) const;
  int getWriteLength() const { return 24; }
  void print() const;
};

class Snap_RunInfo {
 public:
  char* version;
  uint32_t unnamed1;
  char* locale;
  char* name;
  uint32_t speed;  // Hz, the record's u32 field: a writer clamps a faster rate to 0xFFFFFFFF
  char* os;
  int os_version;
  char* machine;
  int64_t date;
  uint16_t unnamed2;
  char* application;

  Snap_RunInfo();
  Snap_RunInfo(char** cursor, char order);
  ~Snap_RunInfo();
  Snap_RunInfo(const Snap_RunInfo&) = delete;
  Snap_RunInfo& operator=(const Snap_RunInfo&) = delete;

  void write(char** cursor) const;
  void print() const;
};

#endif
