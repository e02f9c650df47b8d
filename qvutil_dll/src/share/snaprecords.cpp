// Record classes of the snapshot stream.
#include "snaprecords.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvutil.h"

namespace {

char* read_string(char** cursor, int order) {
  int len = 0;
  char* s = UT_ConvertString(*cursor, order, &len);
  *cursor += len;
  return s;
}

int read_jint(char** cursor, int order) {
  int len = 0;
  int v = UT_ConvertJInt(*cursor, order, &len);
  *cursor += len;
  return v;
}

int read_jshort(char** cursor) {
  int len = 0;
  int v = UT_ConvertJShort(*cursor, &len);
  *cursor += len;
  return v;
}

int64_t read_jtime(char** cursor, int order) {
  int len = 0;
  int64_t v = UT_ConvertJTime(*cursor, order, &len);
  *cursor += len;
  return v;
}

void write_time(char** cursor, int64_t t) {
  uint64_t u = static_cast<uint64_t>(t);
  *cursor += UT_WriteJTime(*cursor, static_cast<uint32_t>(u >> 32), static_cast<uint32_t>(u));
}

void write_string(char** cursor, const char* s) { *cursor += UT_WriteString(*cursor, s); }

void write_jint(char** cursor, int v) { *cursor += UT_WriteJInt(*cursor, v); }

// Fixed-width fields, little-endian like every field the writers produce.
void write_u16(char** cursor, int v) {
  unsigned u = v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<unsigned>(v);
  (*cursor)[0] = static_cast<char>(u & 0xFF);
  (*cursor)[1] = static_cast<char>(u >> 8);
  *cursor += 2;
}

void write_u32(char** cursor, uint32_t v) {
  for (int i = 0; i < 4; i++) (*cursor)[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  *cursor += 4;
}

char* dup(const char* s) {
  if (!s) return nullptr;
  char* d = strdup(s);
  if (!d) MallocFailed(__FILE__, __LINE__);
  return d;
}

const char* text(const char* s) { return s ? s : "(null)"; }

bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

}  // namespace

// ---- Snap_Method

void Snap_Method::init() {
  id = 0;
  classId = 0;
  name = nullptr;
  signature = nullptr;
  owner = nullptr;
  lineCount = 0;
  firstLine = 0;
}

Snap_Method::Snap_Method(char** cursor, char order) {
  init();
  id = read_jint(cursor, order);
  classId = static_cast<uint16_t>(UT_ConvertU2(*cursor, order));
  *cursor += 2;
  name = read_string(cursor, order);
  signature = read_string(cursor, order);
}

Snap_Method::~Snap_Method() { release(); }

void Snap_Method::release() {
  free(name);
  free(signature);
  name = signature = nullptr;
}

void Snap_Method::addLine(char** cursor, char order) {
  lineCount = static_cast<short>(read_jshort(cursor));
  firstLine = read_jint(cursor, order);
}

void Snap_Method::write(char** cursor) const {
  UT_SnapWriteMethod(cursor, id, classId, name, signature);
}

void Snap_Method::writeLines(char** cursor) const {
  UT_SnapWriteMethodLines(cursor, id, static_cast<uint16_t>(lineCount), firstLine);
}

Snap_Method* Snap_Method::clone() const {
  Snap_Method* m = new Snap_Method();
  m->copy(this);
  m->owner = owner;
  return m;
}

void Snap_Method::copy(const Snap_Method* from) {
  if (from == this) return;
  release();
  id = from->id;
  classId = from->classId;
  name = dup(from->name);
  signature = dup(from->signature);
  lineCount = from->lineCount;
  firstLine = from->firstLine;
}

// ---- Snap_Class

void Snap_Class::init() {
  id = 0;
  name = nullptr;
  source = nullptr;
  methodCount = 0;
  numAdded = 0;
  time = 0;
  value = 0;
  methods = nullptr;
  capacity_ = 0;
}

Snap_Class::Snap_Class(char** cursor, char order) {
  init();
  id = static_cast<int>(UT_ConvertU2(*cursor, order));
  *cursor += 2;
  time = read_jtime(cursor, order);
  name = read_string(cursor, order);
  source = read_string(cursor, order);
  value = read_jint(cursor, order);
  methodCount = read_jshort(cursor);
  if (methodCount < 0) methodCount = 0;
  // Room for ten times the count: classes are written again as their methods grow.
  capacity_ = methodCount * 10;
  if (capacity_ > 0) {
    methods = static_cast<Snap_Method**>(calloc(static_cast<size_t>(capacity_), sizeof(Snap_Method*)));
    if (!methods) MallocFailed(__FILE__, __LINE__);
  }
}

Snap_Class::~Snap_Class() { release(); }

void Snap_Class::release() {
  for (int i = 0; i < capacity_; i++) delete methods[i];
  free(methods);
  free(name);
  free(source);
  methods = nullptr;
  name = source = nullptr;
  capacity_ = numAdded = 0;
}

void Snap_Class::add(Snap_Method* method) {
  if (numAdded >= capacity_) {
    int grown = capacity_ + 1;
    Snap_Method** m = static_cast<Snap_Method**>(realloc(methods, sizeof(Snap_Method*) * static_cast<size_t>(grown)));
    if (!m) MallocFailed(__FILE__, __LINE__);
    m[capacity_] = nullptr;
    methods = m;
    capacity_ = grown;
  }
  methods[numAdded++] = method;
  if (numAdded > methodCount) methodCount = numAdded;
  method->owner = this;
}

int Snap_Class::find(const Snap_Method* method) const {
  for (int i = 0; i < numAdded; i++) {
    const Snap_Method* m = methods[i];
    if (m && same(m->name, method->name) && same(m->signature, method->signature)) return i;
  }
  return -1;
}

void Snap_Class::setId(int new_id, int* next_method_id) {
  id = new_id;
  int n = methodCount < capacity_ ? methodCount : capacity_;
  for (int i = 0; i < n; i++) {
    if (!methods[i]) continue;
    methods[i]->classId = static_cast<uint16_t>(new_id);
    methods[i]->id = (*next_method_id)++;
  }
}

void Snap_Class::write(char** cursor) const {
  char* p = *cursor;
  write_u16(&p, id);
  write_time(&p, time);
  write_string(&p, name);
  write_string(&p, source);
  write_jint(&p, value);
  p += UT_WriteJShort(p, methodCount);
  *cursor = p;
}

Snap_Class* Snap_Class::clone() const {
  Snap_Class* c = new Snap_Class();
  c->copy(this);
  return c;
}

void Snap_Class::copy(const Snap_Class* from) {
  if (from == this) return;
  release();
  id = from->id;
  name = dup(from->name);
  source = dup(from->source);
  methodCount = from->methodCount;
  numAdded = from->numAdded;
  time = from->time;
  value = from->value;
  capacity_ = from->capacity_;
  if (capacity_ > 0) {
    methods = static_cast<Snap_Method**>(calloc(static_cast<size_t>(capacity_), sizeof(Snap_Method*)));
    if (!methods) MallocFailed(__FILE__, __LINE__);
    for (int i = 0; i < capacity_; i++) {
      if (!from->methods[i]) continue;
      methods[i] = from->methods[i]->clone();
      methods[i]->owner = this;
    }
  }
}

// ---- Snap_SnapshotTimes

Snap_SnapshotTimes::Snap_SnapshotTimes(char** cursor, char order) {
  vmStartTime = read_jtime(cursor, order);
  clearTime = read_jtime(cursor, order);
  currentTime = read_jtime(cursor, order);
}

void Snap_SnapshotTimes::write(char** cursor) const {
  write_time(cursor, vmStartTime);
  write_time(cursor, clearTime);
  write_time(cursor, currentTime);
}

void Snap_SnapshotTimes::print() const {
  printf("vmStartTime=%" PRId64 " clearTime=%" PRId64 " currentTime=%" PRId64 "\n", vmStartTime,
         clearTime, currentTime);
}

// ---- Snap_RunInfo

Snap_RunInfo::Snap_RunInfo()
    : version(nullptr), unnamed1(0), locale(nullptr), name(nullptr), speed(0), os(nullptr),
      os_version(0), machine(nullptr), date(0), unnamed2(0), application(nullptr) {}

Snap_RunInfo::Snap_RunInfo(char** cursor, char order) : Snap_RunInfo() {
  version = read_string(cursor, order);
  unnamed1 = UT_ConvertU4(*cursor, order);
  *cursor += 4;
  locale = read_string(cursor, order);
  name = read_string(cursor, order);
  speed = UT_ConvertU4(*cursor, order);
  *cursor += 4;
  os = read_string(cursor, order);
  os_version = static_cast<int>(UT_ConvertU1(*cursor));
  *cursor += 1;
  machine = read_string(cursor, order);
  date = read_jtime(cursor, order);
  unnamed2 = static_cast<uint16_t>(UT_ConvertU2(*cursor, order));
  *cursor += 2;
  application = read_string(cursor, order);
}

Snap_RunInfo::~Snap_RunInfo() {
  free(version);
  free(locale);
  free(name);
  free(os);
  free(machine);
  free(application);
}

void Snap_RunInfo::write(char** cursor) const {
  char* p = *cursor;
  write_string(&p, version);
  write_u32(&p, unnamed1);
  write_string(&p, locale);
  write_string(&p, name);
  write_u32(&p, speed);
  write_string(&p, os);
  *p++ = static_cast<char>(os_version < 0 ? 0 : os_version > 0xFF ? 0xFF : os_version);
  write_string(&p, machine);
  write_time(&p, date);
  write_u16(&p, unnamed2);
  write_string(&p, application);
  *cursor = p;
}

void Snap_RunInfo::print() const {
  printf("version=%s locale=%s name=%s speed=%" PRIu32 " os=%s os_version=%d machine=%s date=%" PRId64
         " application=%s\n",
         text(version), text(locale), text(name), speed, text(os), os_version, text(machine), date,
         text(application));
}
