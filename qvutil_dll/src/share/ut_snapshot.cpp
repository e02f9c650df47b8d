// Snapshot files: the writer (layout, naming, creation through a shared mapping) and the
// reader (a private mapping, checked against the file's length before any use).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qvutil.h"
#include "ut_internal.h"

namespace {

constexpr size_t kHeaderSize = sizeof(UT_FileHeader);
constexpr size_t kEntrySize = sizeof(UT_FileSection);
static_assert(kHeaderSize == 24, "snapshot header is 24 bytes");
static_assert(kEntrySize == 36, "section entry is 36 bytes");

UT_OpenFileEntry OpenFiles[UT_MAX_OPEN_FILES + 1];
bool slot_taken[UT_MAX_OPEN_FILES + 1];
std::mutex slot_lock;

char snapshotname[UT_SNAPSHOT_NAME_SIZE];
int snapshotcnt = 0;

inline uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

inline bool host_big() { return UT_GetEndian() == 0; }

inline uint32_t rd32(const void* p, bool big) {
  const unsigned char* u = static_cast<const unsigned char*>(p);
  if (big) return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  return (uint32_t{u[3]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[1]} << 8) | u[0];
}

inline void wr32(void* p, uint32_t v, bool big) {
  unsigned char* u = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; i++) u[big ? i : 3 - i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline bool entry_big(const UT_FileSection* s) {
  uint32_t e;
  memcpy(&e, &s->endian, 4);  // 0 reads as 0 in either order
  return e == 0;
}

std::string fix_path(const char* name) {
  std::string s(name ? name : "");
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

int take_slot() {
  std::lock_guard<std::mutex> guard(slot_lock);
  for (int i = 1; i <= UT_MAX_OPEN_FILES; i++) {
    if (!slot_taken[i]) {
      slot_taken[i] = true;
      OpenFiles[i] = UT_OpenFileEntry{};
      return i;
    }
  }
  ut_set_error("Already have maximum %d files open", UT_MAX_OPEN_FILES);
  return 0;
}

void free_slot(int id) {
  free(OpenFiles[id].name);
  OpenFiles[id] = UT_OpenFileEntry{};
  std::lock_guard<std::mutex> guard(slot_lock);
  slot_taken[id] = false;
}

UT_OpenFileEntry* entry_for(int id, const char* what) {
  if (id < 1 || id > UT_MAX_OPEN_FILES || !OpenFiles[id].handle) {
    ut_set_error("%s failed, fileid %d has not been opened", what, id);
    return nullptr;
  }
  return &OpenFiles[id];
}

// The entry of a file that holds a valid snapshot header.
UT_OpenFileEntry* snapshot_for(int id, const char* what) {
  UT_OpenFileEntry* e = entry_for(id, what);
  if (e && !e->header) {
    ut_set_error("Invalid snapshot file header");
    return nullptr;
  }
  return e;
}

// Number of table entries in the mapping, never more than the mapping holds.
uint64_t mapped_sections(const UT_OpenFileEntry* e) {
  const UT_FileHeader* h = static_cast<const UT_FileHeader*>(e->header);
  uint64_t n = h->number_sections;
  uint64_t room = e->map_length > kHeaderSize ? (e->map_length - kHeaderSize) / kEntrySize : 0;
  return n < room ? n : room;
}

UT_FileSection* mapped_entry(const UT_OpenFileEntry* e, uint64_t i) {
  return reinterpret_cast<UT_FileSection*>(static_cast<char*>(e->mapping) + kHeaderSize + kEntrySize * i);
}

UT_FileSection* find_section(const UT_OpenFileEntry* e, int type, uint64_t* index) {
  uint64_t n = mapped_sections(e);
  for (uint64_t i = 0; i < n; i++) {
    UT_FileSection* s = mapped_entry(e, i);
    if (rd32(&s->type, entry_big(s)) == static_cast<uint32_t>(type)) {
      if (index) *index = i;
      return s;
    }
  }
  return nullptr;
}

void section_place(const UT_FileSection* s, uint64_t* offset, uint64_t* size) {
  bool big = entry_big(s);
  *offset = rd32(&s->offset_tab, big);
  *size = rd32(&s->size_tab, big);
}

bool pread_all(int fd, void* buf, size_t n, uint64_t off) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, uint64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = pwrite(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// A name given by a request stays in the snapshot directory.
bool name_stays_in_folder(const char* name) {
  return !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

const char* extension_for(int kind) {
  return kind == UT_KIND_COVERAGE ? ".qvc" : kind == UT_KIND_HEAP ? ".qvh" : ".qvp";
}

// Removes a file's mapping and closes it without leaving a message.
void discard(int id) {
  UT_OpenFileEntry* e = &OpenFiles[id];
  UT_RealCloseFile(e->handle, e->mapping, e->map_length, 1);
  free_slot(id);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- writer

UT_Header* UT_NewHeader(int n) {
  // The table and the first data offset must fit the file's 32-bit words.
  if (n < 0 || static_cast<uint64_t>(n) > (UINT32_MAX - 64) / kEntrySize) {
    ut_set_error("Invalid number of sections %d", n);
    return nullptr;
  }
  UT_Header* h = static_cast<UT_Header*>(
      calloc(1, sizeof(UT_Header) + static_cast<size_t>(n) * sizeof(UT_HeaderSection)));
  if (!h) {
    ut_set_error("Out of memory");
    return nullptr;
  }
  h->qelvar_magic = UT_SNAPSHOT_MAGIC;
  h->identifier = UT_SNAPSHOT_IDENTIFIER;
  h->number_sections = static_cast<uint32_t>(n);
  h->sections = reinterpret_cast<UT_HeaderSection*>(h + 1);
  return h;
}

int UT_AddSectionInfo(UT_Header* header, int endian, int type, int version, const char* name,
                      int size, const void* data) {
  (void)endian;  // the words are written in the host's order, and the entry says so
  if (!header || header->reserved >= header->number_sections) {
    ut_set_error("Too many sections added to snapshot header");
    return -1;
  }
  if (size < 0) {
    ut_set_error("Invalid section size %d", size);
    return -1;
  }
  UT_HeaderSection* s = &header->sections[header->reserved++];
  s->entry.endian = static_cast<uint32_t>(UT_GetEndian());
  s->entry.type = static_cast<uint32_t>(type);
  s->entry.version = static_cast<uint32_t>(version);
  s->entry.size_tab = static_cast<uint32_t>(size);
  memset(s->entry.name, 0, sizeof s->entry.name);
  if (name) memcpy(s->entry.name, name, strnlen(name, sizeof s->entry.name));
  s->data = data;
  header->size += static_cast<uint32_t>(size);
  return static_cast<int>(header->size);
}

int UT_CommitHeader(const UT_Header* header) {
  if (!header || header->reserved != header->number_sections) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < header->number_sections; i++) {
    const UT_HeaderSection* s = &header->sections[i];
    if (s->entry.size_tab == 0 && !s->data) return 0;
    sum += s->entry.size_tab;
  }
  if (sum != header->size) return 0;
  return static_cast<int>(header->size);
}

void UT_FreeHeader(UT_Header* header) { free(header); }

char* UT_MakeSnapshotName(const char* dir, const char* base, const char* ext, int* counter,
                          int exact) {
  if (!ext) ext = "";
  bool with_dir = dir && *dir;
  size_t dir_part = with_dir ? strlen(dir) + 1 : 0;
  size_t ext_len = strlen(ext);
  // Room for the directory, the base, "_9999", the extension and the terminator.
  auto fits = [&](const char* b) { return dir_part + strlen(b) + 5 + ext_len < sizeof snapshotname; };
  bool own_base = base && *base && strlen(base) + ext_len <= 1015 && fits(base);
  int number;
  if (own_base) {
    number = counter ? *counter : 1;
    if (number < 0) number = 0;
  } else {
    base = "snapshot";
    number = snapshotcnt;
    if (!fits(base)) {
      ut_set_error("Snapshot file name too long for directory %.200s", dir);
      return nullptr;
    }
  }
  for (; number <= 9999; number++) {
    const char* d = with_dir ? dir : "";
    const char* slash = with_dir ? "/" : "";
    if (number != 0)
      snprintf(snapshotname, sizeof snapshotname, "%s%s%s_%d%s", d, slash, base, number, ext);
    else if (exact)
      snprintf(snapshotname, sizeof snapshotname, "%s%s%s%s", d, slash, base, ext);
    else
      snprintf(snapshotname, sizeof snapshotname, "%s%s%s_1%s", d, slash, base, ext);
    struct stat st;
    if (stat(snapshotname, &st) != 0) break;
    if (exact && st.st_mode == S_IFREG) break;
  }
  if (number > 9999) {
    fprintf(stderr, "Too many snapshots (%d) in working directory\n", number);
    fflush(stderr);
    exit(1);
  }
  if (counter) *counter = number + 1;
  if (!own_base) snapshotcnt = number + 1;
  return snapshotname;
}

int UT_LockFile(const char* name) {
  int id = take_slot();
  if (!id) return 0;
  std::string path = fix_path(name);
  int* h = RealLockFile(path.c_str());
  if (!h) {
    free_slot(id);
    return 0;
  }
  UT_OpenFileEntry* e = &OpenFiles[id];
  e->name = strdup(path.c_str());
  if (!e->name) {
    UT_RealCloseFile(h, nullptr, 0, 1);
    unlink(path.c_str());
    free_slot(id);
    ut_set_error("Out of memory");
    return 0;
  }
  e->handle = h;
  e->keep = 0;
  return id;
}

char* UT_GrabFile(const char* dir, const char* output_file, const char* name, int* file_id,
                  int kind, int exact) {
  if (file_id) *file_id = 0;
  if (name && *name && !name_stays_in_folder(name)) {
    ut_set_error("Snapshot name %.200s refused: it must not contain '/', '\\' or \"..\"", name);
    fprintf(stderr, "%s\n", UT_ErrorMessage());
    fflush(stderr);
    return nullptr;
  }
  const char* base = name && *name ? name : output_file && *output_file ? output_file : nullptr;
  const char* ext = extension_for(kind);
  int counter = 0;
  const int attempts = 10;
  for (int i = 0; i < attempts; i++) {
    char* file = UT_MakeSnapshotName(dir, base, ext, &counter, exact);
    if (!file) {
      fprintf(stderr, "Unable to open snapshot file: %s\n", UT_ErrorMessage());
      fflush(stderr);
      return nullptr;
    }
    int id = UT_LockFile(file);
    if (id) {
      if (file_id) *file_id = id;
      return file;
    }
  }
  fprintf(stderr, "Unable to open snapshot file after %d attempts\n", attempts);
  fflush(stderr);
  return nullptr;
}

int UT_CreateGenericSnapshot(int file_id, UT_Header* header) {
  UT_OpenFileEntry* e = entry_for(file_id, "CreateSnapshot");
  if (!e) return 0;
  if (!header) {
    ut_set_error("CreateSnapshot failed, no header for fileid %d", file_id);
    return 0;
  }
  if (e->mapping || e->header) {
    ut_set_error("CreateSnapshot failed, fileid %d already holds a snapshot", file_id);
    return 0;
  }
  uint32_t n = header->number_sections;
  uint64_t offset = round8(60 + uint64_t{kEntrySize} * n);
  for (uint32_t i = 0; i < n; i++) {
    UT_FileSection* s = &header->sections[i].entry;
    if (offset > UINT32_MAX) break;
    s->offset_tab = static_cast<uint32_t>(offset);
    offset += round8(s->size_tab);
  }
  uint64_t length = n ? offset : round8(60);
  // Every offset, and the end of the last section, must fit the file's 32-bit words.
  if (length > UINT32_MAX) {
    ut_set_error("CreateSnapshot failed, the sections need %llu bytes, more than a snapshot file holds",
                 static_cast<unsigned long long>(length));
    return 0;
  }
  if (!UT_RealCreateSnapshot(e->handle, e->name, nullptr, static_cast<int64_t>(length), e)) return 0;
  char* map = static_cast<char*>(e->mapping);
  UT_FileHeader fh = {header->qelvar_magic, header->identifier, header->time,
                      header->size,         n,                  header->reserved};
  memcpy(map, &fh, kHeaderSize);
  for (uint32_t i = 0; i < n; i++) {
    UT_HeaderSection* hs = &header->sections[i];
    UT_FileSection fs = hs->entry;
    fs.endian = static_cast<uint32_t>(UT_GetEndian());
    fs.reserved = 0;
    memcpy(map + kHeaderSize + kEntrySize * i, &fs, kEntrySize);
    if (hs->data && fs.size_tab) {
      memcpy(map + fs.offset_tab, hs->data, fs.size_tab);
      memset(map + fs.offset_tab + fs.size_tab, 0, round8(fs.size_tab) - fs.size_tab);
    }
  }
  e->header = map;
  return file_id;
}

int UT_createSnapshot(int kind, int file_id, const char* data, int symbol_size, int second_size,
                      int line_size) {
  if (!entry_for(file_id, "CreateSnapshot")) return 0;
  if (symbol_size < 0 || second_size < 0 || line_size < 0) {
    ut_set_error("CreateSnapshot failed, negative section size");
    return 0;
  }
  UT_Header* h = UT_NewHeader(4);
  if (!h) return 0;
  bool perf = kind == UT_KIND_PERFORMANCE;
  const char* second = data && !perf ? data + symbol_size : nullptr;
  const char* lines = !data ? nullptr : perf ? data + symbol_size : data + symbol_size + second_size;
  UT_AddSectionInfo(h, 0, UT_SECTION_SYMBOL_TABLE, 1, "SymbolTable", symbol_size, data);
  if (perf)
    UT_AddSectionInfo(h, 0, UT_SECTION_CCT_NODE, 1, "CCT Node", second_size, nullptr);
  else
    UT_AddSectionInfo(h, 0, UT_SECTION_METHOD_DATA, 1, "Method Data", second_size, second);
  UT_AddSectionInfo(h, 0, UT_SECTION_LINE_INFO, 1, "Line Info", line_size, lines);
  UT_AddSectionInfo(h, 0, UT_SECTION_VIEWER_INFO, 1, "Viewer Info", 0, nullptr);
  int r = UT_CreateGenericSnapshot(file_id, h);
  UT_FreeHeader(h);
  return r;
}

int UT_CreateFile(const char* name, const char* data, int len) {
  if (len < 0) {
    ut_set_error("Invalid file length %d", len);
    return 0;
  }
  int id = UT_LockFile(name);
  if (!id) return 0;
  UT_OpenFileEntry* e = &OpenFiles[id];
  if (!UT_RealCreateSnapshot(e->handle, e->name, data, len, e)) {
    std::string path = e->name;
    discard(id);
    unlink(path.c_str());
    return 0;
  }
  return id;
}

int UT_WriteViewerInfoToFile(int file_id, const void* data, int len) {
  const char* what = "Write to file";
  UT_OpenFileEntry* e = snapshot_for(file_id, what);
  if (!e) return 0;
  if (len < 0 || (len > 0 && !data)) {
    ut_set_error("Write to file failed, invalid length %d", len);
    return 0;
  }
  uint64_t index = 0;
  UT_FileSection* mapped = find_section(e, UT_SECTION_VIEWER_INFO, &index);
  if (!mapped) {
    ut_set_error("Could not get section %d info", UT_SECTION_VIEWER_INFO);
    return 0;
  }
  uint64_t offset, old_size;
  section_place(mapped, &offset, &old_size);
  UT_FileHeader* h = static_cast<UT_FileHeader*>(e->header);
  if (offset < kHeaderSize + kEntrySize * mapped_sections(e)) {
    ut_set_error("Write to file failed, the viewer information would overwrite the header");
    return 0;
  }
  // Taken before writing: a shared mapping shows the file's new words at once.
  uint64_t mapped_total = uint64_t{h->size} - old_size + static_cast<uint64_t>(len);
  // The room ends where the next section with data begins.
  uint64_t room = UINT64_MAX;
  uint64_t n = mapped_sections(e);
  for (uint64_t j = 0; j < n; j++) {
    if (j == index) continue;
    uint64_t o, s;
    section_place(mapped_entry(e, j), &o, &s);
    if (s > 0 && o >= offset && o - offset < room) room = o - offset;
  }
  if (static_cast<uint64_t>(len) > room) {
    ut_set_error("Write to file failed, %d bytes of viewer information do not fit before the next section",
                 len);
    return 0;
  }
  if (offset + round8(static_cast<uint64_t>(len)) > UINT32_MAX) {
    ut_set_error("Write to file failed, the viewer information does not fit a snapshot file");
    return 0;
  }
  int fd = open(e->name, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ut_set_error_errno("Write to file failed", errno);
    return 0;
  }
  // The words on disk keep the order they were written in, which the mapping may not show.
  unsigned char disk_header[kHeaderSize];
  unsigned char disk_entry[kEntrySize];
  uint64_t entry_pos = kHeaderSize + kEntrySize * index;
  bool ok = pread_all(fd, disk_header, kHeaderSize, 0) && pread_all(fd, disk_entry, kEntrySize, entry_pos);
  bool header_big = disk_header[0] == 0xCA;
  bool disk_entry_big = rd32(disk_entry, false) == 0;
  uint64_t end = offset + static_cast<uint64_t>(len);
  uint64_t pad_end = offset + round8(len > static_cast<int>(old_size) ? len : old_size);
  if (room != UINT64_MAX && pad_end > offset + room) pad_end = offset + room;
  if (ok) ok = pwrite_all(fd, data, static_cast<size_t>(len), offset);
  if (ok && pad_end > end) {
    static const char zeros[4096] = {};
    for (uint64_t p = end; ok && p < pad_end;) {
      size_t chunk = pad_end - p < sizeof zeros ? static_cast<size_t>(pad_end - p) : sizeof zeros;
      ok = pwrite_all(fd, zeros, chunk, p);
      p += chunk;
    }
  }
  int64_t total = static_cast<int64_t>(rd32(disk_header + 12, header_big)) -
                  static_cast<int64_t>(rd32(disk_entry + 16, disk_entry_big)) + len;
  uint32_t new_total = total < 0 ? 0 : total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  unsigned char word[4];
  if (ok) {
    wr32(word, new_total, header_big);
    ok = pwrite_all(fd, word, 4, 12);
  }
  if (ok) {
    wr32(word, static_cast<uint32_t>(len), disk_entry_big);
    ok = pwrite_all(fd, word, 4, entry_pos + 16);
  }
  int err = errno;
  close(fd);
  if (!ok) {
    ut_set_error_errno("Write to file failed", err);
    return 0;
  }
  // The mapping: its header is in the host's order, the entry in the order it names.
  h->size = mapped_total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mapped_total);
  wr32(&mapped->size_tab, static_cast<uint32_t>(len), entry_big(mapped));
  return 1;
}

int UT_KeepFile(int file_id, const char* name) {
  UT_OpenFileEntry* e = entry_for(file_id, "Keep");
  if (!e) return 0;
  if (name && *name && (!e->name || fix_path(name) != e->name)) return UT_Copy(e->name, name);
  e->keep = 1;
  return 1;
}

int UT_CloseFile(int file_id) {
  UT_OpenFileEntry* e = entry_for(file_id, "Close");
  if (!e) return 0;
  int r = UT_RealCloseFile(e->handle, e->mapping, e->map_length, 0);
  free_slot(file_id);
  return r;
}

// ---------------------------------------------------------------- reader

int UT_OpenFile(const char* name, int extend, int accepted_identifiers) {
  int id = take_slot();
  if (!id) return 0;
  UT_OpenFileEntry* e = &OpenFiles[id];
  std::string path = fix_path(name);
  int* h = UT_RealOpenFile(path.c_str(), e, extend);
  if (!h) {
    free_slot(id);
    return 0;
  }
  e->handle = h;
  char* map = static_cast<char*>(e->mapping);
  uint64_t length = e->file_length;
  auto refuse = [&](void) {
    discard(id);
    return 0;
  };
  if (length < kHeaderSize) {
    ut_set_error("Invalid snapshot file");
    return refuse();
  }
  UT_FileHeader* fh = reinterpret_cast<UT_FileHeader*>(map);
  bool reversed = UT_CheckMagicEndian(fh->qelvar_magic) != 0;
  if (reversed && __builtin_bswap32(fh->qelvar_magic) != UT_SNAPSHOT_MAGIC) {
    ut_set_error("Invalid snapshot file");
    return refuse();
  }
  // The header words in the reader's order; the mapping is private, the file stays as it is.
  if (reversed) {
    uint32_t* w = reinterpret_cast<uint32_t*>(map);
    for (size_t i = 0; i < kHeaderSize / 4; i++) w[i] = __builtin_bswap32(w[i]);
  }
  if (fh->qelvar_magic != UT_SNAPSHOT_MAGIC) {
    ut_set_error("Invalid snapshot file header");
    return refuse();
  }
  if ((fh->identifier & static_cast<uint32_t>(accepted_identifiers)) == 0) {
    ut_set_error("The snapshot file was generated by an earlier release\nof Qelvar Profiler and cannot be read by this version");
    return refuse();
  }
  uint64_t n = fh->number_sections;
  if (kHeaderSize + kEntrySize * n > length) {
    ut_set_error("Invalid snapshot file header");
    return refuse();
  }
  for (uint64_t i = 0; i < n; i++) {
    uint64_t offset, size;
    section_place(reinterpret_cast<UT_FileSection*>(map + kHeaderSize + kEntrySize * i), &offset, &size);
    if (offset > length || size > length - offset) {
      ut_set_error("Invalid snapshot file, section %llu lies outside the file",
                   static_cast<unsigned long long>(i + 1));
      return refuse();
    }
    // Data inside the header or the table would be overwritten by a write of that section.
    if (offset < kHeaderSize + kEntrySize * n) {
      ut_set_error("Invalid snapshot file, section %llu overlaps the header",
                   static_cast<unsigned long long>(i + 1));
      return refuse();
    }
  }
  e->name = strdup(path.c_str());
  if (!e->name) {
    ut_set_error("Out of memory");
    return refuse();
  }
  e->header = map;
  return id;
}

void* UT_Read(int file_id, int type) {
  UT_OpenFileEntry* e = snapshot_for(file_id, "Read");
  if (!e) return nullptr;
  UT_FileSection* s = find_section(e, type, nullptr);
  if (!s) {
    ut_set_error("Read failed, Illegal file type %d", type);
    return nullptr;
  }
  uint64_t offset, size;
  section_place(s, &offset, &size);
  if (type != UT_SECTION_VIEWER_INFO) {
    if (offset > e->map_length || size > e->map_length - offset) {
      ut_set_error("Read failed, section %d lies outside the file", type);
      return nullptr;
    }
    return static_cast<char*>(e->mapping) + offset;
  }
  // The viewer information may have grown past the mapping: read it from the file.
  struct stat st;
  if (fstat(*e->handle, &st) != 0) {
    ut_set_error_errno("Read failed", errno);
    return nullptr;
  }
  uint64_t file_length = static_cast<uint64_t>(st.st_size);
  if (offset > file_length || size > file_length - offset) {
    ut_set_error("Read failed, section %d lies outside the file", type);
    return nullptr;
  }
  void* buf = calloc(size ? size : 1, 1);
  if (!buf) {
    ut_set_error("Out of memory");
    return nullptr;
  }
  if (!pread_all(*e->handle, buf, size, offset)) {
    ut_set_error_errno("Read failed", errno);
    free(buf);
    return nullptr;
  }
  return buf;
}

void* UT_ReadFile(int file_id, int type) {
  if (!entry_for(file_id, "Read")) return nullptr;
  errno = 0;
  void* p = UT_Read(file_id, type);
  if (!p) {
    int err = errno;
    if (err != 0) {
      ut_set_error_errno("Could not read file.", err);
    } else {
      std::string reason = UT_ErrorMessage();
      ut_set_error("Could not read file.::%s", reason.c_str());
    }
  }
  return p;
}

int UT_FileSize(int file_id, int type) {
  UT_OpenFileEntry* e = snapshot_for(file_id, "File Size");
  if (!e) return -1;
  UT_FileSection* s = find_section(e, type, nullptr);
  if (!s) {
    ut_set_error("File Size failed, illegal file type %d", type);
    return -1;
  }
  uint64_t offset, size;
  section_place(s, &offset, &size);
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

UT_FileHeader* UT_FileHeaderInfo(int file_id) {
  UT_OpenFileEntry* e = entry_for(file_id, "FileHeaderInfo");
  return e ? static_cast<UT_FileHeader*>(e->header) : nullptr;
}

int UT_GetFileHeaderInfo(int file_id, uint32_t* magic, uint32_t* identifier, uint32_t* time,
                         uint32_t* size, uint32_t* number_sections) {
  if (!entry_for(file_id, "FileHeaderInfo")) return 0;
  if (!snapshot_for(file_id, "FileHeaderInfo")) return 0;
  const UT_FileHeader* h = UT_FileHeaderInfo(file_id);
  if (magic) *magic = h->qelvar_magic;
  if (identifier) *identifier = h->identifier;
  if (time) *time = h->time;
  if (size) *size = h->size;
  if (number_sections) *number_sections = h->number_sections;
  return 1;
}

UT_FileSection* UT_FileSectionInfo(int file_id, int type) {
  UT_OpenFileEntry* e = snapshot_for(file_id, "FileSectionInfo");
  if (!e) return nullptr;
  UT_FileSection* s = find_section(e, type, nullptr);
  if (!s) ut_set_error("Could not get section %d info", type);
  return s;
}

int UT_GetFileSectionInfo(int file_id, int type, uint32_t* endian, uint32_t* version,
                          uint32_t* offset, uint32_t* size, char name[UT_SECTION_NAME_LENGTH]) {
  UT_FileSection* s = UT_FileSectionInfo(file_id, type);
  if (!s) return 0;
  bool big = entry_big(s);
  if (endian) memcpy(endian, &s->endian, 4);
  if (version) *version = rd32(&s->version, big);
  if (offset) *offset = rd32(&s->offset_tab, big);
  if (size) *size = rd32(&s->size_tab, big);
  if (name) memcpy(name, s->name, UT_SECTION_NAME_LENGTH);
  return 1;
}

UT_HeaderSection* UT_GetSectionInfo(UT_Header* header, int type) {
  if (!header) return nullptr;
  for (uint32_t i = 0; i < header->number_sections; i++)
    if (header->sections[i].entry.type == static_cast<uint32_t>(type)) return &header->sections[i];
  return nullptr;
}

int UT_CheckMagicEndian(uint32_t magic) { return UT_GetFirstByte(magic) != 0xCA ? 1 : 0; }

int UT_CheckSectionEndian(const UT_FileSection* entry) {
  return entry && entry_big(entry) != host_big() ? 1 : 0;
}

int UT_FileCheckSectionEndian(int file_id, int type) {
  return UT_CheckSectionEndian(UT_FileSectionInfo(file_id, type));
}

int UT_FileConvertSectionEndian(int file_id, int type) {
  UT_FileSection* s = UT_FileSectionInfo(file_id, type);
  if (!s) return 0;
  if (UT_CheckSectionEndian(s)) {
    s->type = __builtin_bswap32(s->type);
    s->version = __builtin_bswap32(s->version);
    s->offset_tab = __builtin_bswap32(s->offset_tab);
    s->size_tab = __builtin_bswap32(s->size_tab);
    s->endian = static_cast<uint32_t>(UT_GetEndian());
  }
  return 1;
}

void UT_DumpSection(const UT_FileSection* entry) {
  if (!entry) return;
  printf(".endian = %u\n.type = %u\n.version = %u\n.offset_tab = %u\n.size_tab = %u\n.name = %.12s\n",
         entry->endian, entry->type, entry->version, entry->offset_tab, entry->size_tab, entry->name);
}

void UT_DumpHeader(const UT_Header* header) {
  if (!header) return;
  printf("Header: \n");
  printf(".qelvar_magic = 0x%08x\n.identifier = %u\n.time = %u\n.size = %u\n.number_sections = %u\n"
         ".reserved = %u\n",
         header->qelvar_magic, header->identifier, header->time, header->size,
         header->number_sections, header->reserved);
  for (uint32_t i = 0; i < header->number_sections; i++) {
    printf(".sections[%u]\n", i);
    UT_DumpSection(&header->sections[i].entry);
  }
}

}  // extern "C"
