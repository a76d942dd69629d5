// Test-only seam for kelvor_faulty, which is kelvor linked with --wrap for
// the system calls its platform layer and converters make, so that a test can
// make any single one of them fail:
//   KELVOR_FAULT=rename:2           the second rename of the run fails
//   KELVOR_FAULT_COUNTS=file        at exit, "name count" lines of every call
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_mkdir(const char* path, mode_t mode);
int __real_stat(const char* path, struct stat* st);
int __real_lstat(const char* path, struct stat* st);
int __real_fstat(int fd, struct stat* st);
ssize_t __real_readlink(const char* path, char* target, size_t size);
int __real_access(const char* path, int mode);
int __real_fchmod(int fd, mode_t mode);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
size_t __real_fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t __real_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int __real_fflush(FILE* stream);
int __real_fclose(FILE* stream);
}

namespace {

// The calls of one run, by name, and the one that is to fail.
struct fault_plan {
  std::map<std::string, long> counts;
  std::string name;
  long number = 0;

  fault_plan() {
    const char* fault = getenv("KELVOR_FAULT");
    const char* colon = fault ? strchr(fault, ':') : nullptr;
    if (!colon) return;
    name.assign(fault, colon);
    number = atol(colon + 1);
  }

  ~fault_plan() {
    const char* path = getenv("KELVOR_FAULT_COUNTS");
    FILE* f = path ? __real_fopen(path, "w") : nullptr;
    if (!f) return;
    for (const auto& [call, count] : counts) fprintf(f, "%s %ld\n", call.c_str(), count);
    __real_fclose(f);
  }
};

fault_plan& plan() {
  static fault_plan p;
  return p;
}

// Counts a call of `name`; true (with errno set) when this one is to fail.
bool fails(const char* name, int error) {
  long n = ++plan().counts[name];
  if (n != plan().number || plan().name != name) return false;
  errno = error;
  return true;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return fails("open", EACCES) ? -1 : __real_open(path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  return fails("read", EIO) ? -1 : __real_read(fd, buffer, size);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  return fails("write", ENOSPC) ? -1 : __real_write(fd, buffer, size);
}

// A failing close still releases the descriptor, as on Linux.
int __wrap_close(int fd) {
  int result = __real_close(fd);
  return fails("close", EIO) ? -1 : result;
}

int __wrap_fsync(int fd) { return fails("fsync", EIO) ? -1 : __real_fsync(fd); }

int __wrap_rename(const char* from, const char* to) {
  return fails("rename", EIO) ? -1 : __real_rename(from, to);
}

int __wrap_unlink(const char* path) { return fails("unlink", EIO) ? -1 : __real_unlink(path); }

int __wrap_mkdir(const char* path, mode_t mode) {
  return fails("mkdir", EIO) ? -1 : __real_mkdir(path, mode);
}

int __wrap_stat(const char* path, struct stat* st) {
  return fails("stat", EIO) ? -1 : __real_stat(path, st);
}

int __wrap_lstat(const char* path, struct stat* st) {
  return fails("lstat", EIO) ? -1 : __real_lstat(path, st);
}

int __wrap_fstat(int fd, struct stat* st) {
  return fails("fstat", EIO) ? -1 : __real_fstat(fd, st);
}

ssize_t __wrap_readlink(const char* path, char* target, size_t size) {
  return fails("readlink", EIO) ? -1 : __real_readlink(path, target, size);
}

int __wrap_access(const char* path, int mode) {
  return fails("access", EIO) ? -1 : __real_access(path, mode);
}

int __wrap_fchmod(int fd, mode_t mode) {
  return fails("fchmod", EPERM) ? -1 : __real_fchmod(fd, mode);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  return fails("fopen", EACCES) ? nullptr : __real_fopen(path, mode);
}

FILE* __wrap_fdopen(int fd, const char* mode) {
  return fails("fdopen", ENOMEM) ? nullptr : __real_fdopen(fd, mode);
}

// A failing read sets the stream's error indicator, as a real one does: a
// write to a stream that is open for reading alone fails and sets it.
size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  if (!fails("fread", EIO)) return __real_fread(buffer, size, count, stream);
  fputc(0, stream);
  errno = EIO;
  return 0;
}

// Console output is not a file kelvor writes; only other streams count.
size_t __wrap_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (stream == stdout || stream == stderr) return __real_fwrite(buffer, size, count, stream);
  return fails("fwrite", ENOSPC) ? 0 : __real_fwrite(buffer, size, count, stream);
}

int __wrap_fflush(FILE* stream) {
  if (stream == stdout) return __real_fflush(stream);
  return fails("fflush", ENOSPC) ? EOF : __real_fflush(stream);
}

int __wrap_fclose(FILE* stream) {
  int result = __real_fclose(stream);
  return fails("fclose", EIO) ? EOF : result;
}
}
