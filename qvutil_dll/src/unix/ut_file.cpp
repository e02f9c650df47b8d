// Files and memory-mapped files under the snapshot file functions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvutil.h"
#include "ut_internal.h"

namespace {

std::string fix_path(const char* name) {
  std::string s(name ? name : "");
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Keeps our files off descriptors 0 to 2, which a host program may have closed: a later
// write to "stderr" must never land in a snapshot file.
int raise_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return high;
}

int* new_handle(int fd) {
  int* h = static_cast<int*>(malloc(sizeof(int)));
  if (!h) {
    close(fd);
    ut_set_error_errno("Could not allocate file handle memory", ENOMEM);
    return nullptr;
  }
  *h = fd;
  return h;
}

bool usable(const int* handle) { return handle && *handle > 2; }

// Grows the file to length with its blocks allocated, so that filling it through a mapping
// can never fault on a full disk; the new bytes read as zero. On failure the file keeps its
// old length.
bool allocate(int fd, uint64_t length, const char* message) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ut_set_error_errno(message, errno);
    return false;
  }
  if (length > static_cast<uint64_t>(LLONG_MAX)) {
    ut_set_error_errno(message, EFBIG);
    return false;
  }
  if (length <= static_cast<uint64_t>(st.st_size)) return true;
  int err = posix_fallocate(fd, 0, static_cast<off_t>(length));
  if (err != 0) {
    if (ftruncate(fd, st.st_size) != 0) { /* the error reported is the allocation's */ }
    ut_set_error_errno(message, err);
    return false;
  }
  return true;
}

bool read_all(int fd, void* buffer, size_t size, bool* short_read) {
  char* p = static_cast<char*>(buffer);
  *short_read = false;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      *short_read = true;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

int* RealLockFile(const char* name) {
  std::string path = fix_path(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  fd = raise_fd(fd);
  if (fd < 0) {
    ut_set_error_errno("Could not create lock file", errno);
    return nullptr;
  }
  return new_handle(fd);
}

int* UT_RealOpenFile(const char* name, UT_OpenFileEntry* entry, int extend) {
  std::string path = fix_path(name);
  // Read-only and non-blocking: a reader never changes the file, and a FIFO cannot hang it.
  int fd = raise_fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    ut_set_error_errno("Could not open file", errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ut_set_error_errno("Could not stat file", errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ut_set_error_errno("Could not open file", EINVAL);
    close(fd);
    return nullptr;
  }
  if (extend < 0 || !entry) {
    ut_set_error_errno("Could not seek to extend file", EINVAL);
    close(fd);
    return nullptr;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t total = size + static_cast<uint64_t>(extend);
  void* map = nullptr;
  if (total > 0) {
    // A private mapping: the reader may put words in its own order without touching the
    // file. The extra room is anonymous memory after the file's pages.
    if (extend == 0) {
      map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    } else {
      map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map != MAP_FAILED && size > 0 &&
          mmap(map, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        int err = errno;
        munmap(map, total);
        errno = err;
        map = MAP_FAILED;
      }
    }
    if (map == MAP_FAILED) {
      ut_set_error_errno("Could not map view of file", errno);
      close(fd);
      return nullptr;
    }
  }
  int* h = new_handle(fd);
  if (!h) {
    if (map) munmap(map, total);
    return nullptr;
  }
  entry->mapping = map;
  entry->map_length = total;
  entry->file_length = size;
  return h;
}

int* UT_RealCreateSnapshot(int* handle, const char* name, const char* data, int64_t length,
                           UT_OpenFileEntry* entry) {
  (void)name;
  if (!usable(handle) || !entry) {
    ut_set_error_errno("Cannot use snapshot file", EBADF);
    return nullptr;
  }
  if (length < 0) {
    ut_set_error_errno("Could not seek to extend file", EINVAL);
    return nullptr;
  }
  if (!allocate(*handle, static_cast<uint64_t>(length), "Could not write to extend file"))
    return nullptr;
  void* map = nullptr;
  if (length > 0) {
    map = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, *handle, 0);
    if (map == MAP_FAILED) {
      ut_set_error_errno("Could not map view of file", errno);
      return nullptr;
    }
    if (data) memcpy(map, data, static_cast<size_t>(length));
  }
  entry->mapping = map;
  entry->map_length = static_cast<size_t>(length);
  entry->file_length = static_cast<uint64_t>(length);
  return handle;
}

int UT_RealCloseFile(int* handle, void* mapping, size_t length, int quiet) {
  int ok = 1;
  if (mapping && length > 0 && munmap(mapping, length) != 0) {
    if (!quiet) ut_set_error_errno("Couldn't unmap shared memory", errno);
    ok = 0;
  }
  if (!usable(handle)) {
    if (!quiet && ok) ut_set_error_errno("Couldn't close file", EBADF);
    free(handle);
    return 0;
  }
  if (close(*handle) != 0) {
    if (!quiet && ok) ut_set_error_errno("Couldn't close file", errno);
    ok = 0;
  }
  free(handle);
  return ok;
}

int UT_Copy(const char* from, const char* to) {
  std::string src = fix_path(from), dst = fix_path(to);
  int in = raise_fd(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in < 0) {
    ut_set_error_errno("Unable to open copy input file", errno);
    return 0;
  }
  struct stat st, dst_st;
  if (fstat(in, &st) != 0) {
    ut_set_error_errno("Unable to stat copy input file", errno);
    close(in);
    return 0;
  }
  // Truncating the destination would destroy a source reached under another name.
  if (stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino) {
    close(in);
    return 1;
  }
  // Read and write: a shared writable mapping needs both.
  int out = raise_fd(open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out < 0) {
    ut_set_error_errno("Unable to open copy output file", errno);
    close(in);
    return 0;
  }
  size_t size = static_cast<size_t>(st.st_size);
  int ok = 1;
  void* src_map = MAP_FAILED;
  void* dst_map = MAP_FAILED;
  if (size > 0) {
    if (!allocate(out, size, "Unable to extend copy output file")) {
      ok = 0;
    } else if ((src_map = mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0)) == MAP_FAILED) {
      ut_set_error_errno("Unable to memory map copy input file", errno);
      ok = 0;
    } else if ((dst_map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0)) == MAP_FAILED) {
      ut_set_error_errno("Unable to memory map copy output file", errno);
      ok = 0;
    } else {
      memcpy(dst_map, src_map, size);
    }
    if (src_map != MAP_FAILED && munmap(src_map, size) != 0 && ok) {
      ut_set_error_errno("Unable to unmap file after copy", errno);
      ok = 0;
    }
    if (dst_map != MAP_FAILED && munmap(dst_map, size) != 0 && ok) {
      ut_set_error_errno("Unable to unmap file after copy", errno);
      ok = 0;
    }
  }
  if (close(in) != 0 && ok) {
    ut_set_error_errno("Unable to close file after copy", errno);
    ok = 0;
  }
  if (close(out) != 0 && ok) {
    ut_set_error_errno("Unable to close file after copy", errno);
    ok = 0;
  }
  return ok;
}

int* UT_OpenFile_md(const char* name) {
  std::string path = fix_path(name);
  int fd = raise_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd < 0) {
    ut_set_error_errno("Could not open file", errno);
    return nullptr;
  }
  return new_handle(fd);
}

int UT_PositionFile_md(int* handle, int64_t offset) {
  if (!usable(handle)) {
    ut_set_error_errno("Invalid file handle", EBADF);
    return 0;
  }
  if (offset < 0 || lseek(*handle, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ut_set_error_errno("Seek failed", offset < 0 ? EINVAL : errno);
    return 0;
  }
  return 1;
}

int UT_ReadFile_md(int* handle, void* buffer, int size) {
  if (!usable(handle)) {
    ut_set_error_errno("Invalid file handle", EBADF);
    return 0;
  }
  bool short_read = false;
  if (size < 0 || (size > 0 && !buffer)) {
    ut_set_error_errno("Read failed", EINVAL);
    return 0;
  }
  if (!read_all(*handle, buffer, static_cast<size_t>(size), &short_read)) {
    if (short_read)
      ut_set_error("Read failed");
    else
      ut_set_error_errno("Read failed", errno);
    return 0;
  }
  return 1;
}

int UT_WriteFile_md(int* handle, const void* data, int length) {
  if (!usable(handle)) {
    ut_set_error_errno("Invalid file handle", EBADF);
    return 0;
  }
  if (length < 0 || (length > 0 && !data)) {
    ut_set_error_errno("Write failed", EINVAL);
    return 0;
  }
  if (!write_all(*handle, data, static_cast<size_t>(length))) {
    ut_set_error_errno("Write failed", errno);
    return 0;
  }
  return 1;
}

int UT_CloseFile_md(int* handle) {
  if (!usable(handle)) {
    ut_set_error_errno("Invalid file handle", EBADF);
    return 0;
  }
  int ok = close(*handle) == 0;
  if (!ok) ut_set_error_errno("Couldn't close file", errno);
  free(handle);
  return ok;
}

void UT_ErrorHandler(const char* message) { ut_set_error_errno(message, errno); }

int UT_GetTempFileName(const char* directory, char* out, size_t out_size) {
  if (!out || out_size == 0) {
    ut_set_error_errno("Could not make temporary file name", EINVAL);
    return 0;
  }
  out[0] = '\0';
  std::string dir;
  if (directory && *directory) {
    dir = fix_path(directory);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      ut_set_error_errno("Could not make temporary file name", errno);
      return 0;
    }
    dir = cwd;
  }
  // mkstemp reserves the name by creating the file; TMPDIR plays no part.
  std::string templ = dir + "/QVRXXXXXX";
  if (templ.size() + 1 > out_size) {
    ut_set_error_errno("Could not make temporary file name", ENAMETOOLONG);
    return 0;
  }
  int fd = mkstemp(&templ[0]);
  if (fd < 0) {
    ut_set_error_errno("Could not make temporary file name", errno);
    return 0;
  }
  close(fd);
  memcpy(out, templ.c_str(), templ.size() + 1);
  return 1;
}

int UT_KeepSame(void) { return 1; }

int UT_FlushViewFile(void* mapping, int flags) {
  (void)mapping;
  (void)flags;
  return 1;
}

}  // extern "C"
