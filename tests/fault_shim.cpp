// Test-only seam for kelvor_faulty, which is kelvor linked with --wrap for
// the system calls its platform layer and converters make, so that a test can
// make any single one of them fail, and see the order of the calls that make
// files durable, from whichever thread:
//   KELVOR_FAULT=rename:2           the second rename of the run fails
//   KELVOR_FAULT=rename:2:a.png     the second of those whose path holds "a.png"
//                                   (for a call on a descriptor, the path it
//                                   was opened by)
//   KELVOR_FAULT_COUNTS=file        at exit, "name count" lines of every call
//   KELVOR_FAULT_LOG=file           at exit, in the order they happened:
//                                   "flushed DEV:INO" as each fsync returns 0,
//                                   "rename TO DEV:INO" (the file renamed) and
//                                   "unlink PATH" as each is called
//   KELVOR_FAULT_FLUSH_MS=n         each fsync first sleeps n milliseconds, as
//                                   a slow disk would take
//   KELVOR_FAULT_FLUSH_MS=n:data    only those whose path ends in "data"
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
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

// The calls of one run, by name, the one that is to fail, and the log.
struct fault_plan {
  std::mutex lock;  // the workers and the flush threads call at once
  std::map<std::string, long> counts;
  std::string name, path_part;
  long number = 0, matched = 0;
  std::vector<std::string> log;
  int flush_ms = 0;
  std::string slow_end;  // the end of the paths whose flushes are slow ("" for all)

  fault_plan() {
    if (const char* ms = getenv("KELVOR_FAULT_FLUSH_MS")) {
      flush_ms = atoi(ms);
      if (const char* end = strchr(ms, ':')) slow_end = end + 1;
    }
    const char* fault = getenv("KELVOR_FAULT");
    const char* colon = fault ? strchr(fault, ':') : nullptr;
    if (!colon) return;
    name.assign(fault, colon);
    number = atol(colon + 1);
    if (const char* part = strchr(colon + 1, ':')) path_part = part + 1;
  }

  ~fault_plan() {
    write_lines(getenv("KELVOR_FAULT_COUNTS"), [&](FILE* f) {
      for (const auto& [call, count] : counts) fprintf(f, "%s %ld\n", call.c_str(), count);
    });
    write_lines(getenv("KELVOR_FAULT_LOG"), [&](FILE* f) {
      for (const std::string& line : log) fprintf(f, "%s\n", line.c_str());
    });
  }

  template <class F>
  static void write_lines(const char* path, F lines) {
    FILE* f = path ? __real_fopen(path, "w") : nullptr;
    if (!f) return;
    lines(f);
    __real_fclose(f);
  }
};

fault_plan& plan() {
  static fault_plan p;
  return p;
}

// The path that `fd` was opened by, as the system tells it.
std::string path_of(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = __real_readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Counts a call of `name` on `path` (a call on a descriptor passes -1 and its
// descriptor); true (with errno set) when this one is to fail.
bool fails(const char* name, int error, const char* path = nullptr, int fd = -1) {
  fault_plan& p = plan();
  bool named = p.name == name;
  // Only a fault that names a path looks up a descriptor's.
  std::string of_fd = named && !p.path_part.empty() && fd >= 0 ? path_of(fd) : "";
  std::lock_guard<std::mutex> held(p.lock);
  ++p.counts[name];
  if (!named) return false;
  if (!p.path_part.empty()) {
    const char* where = path ? path : of_fd.c_str();
    if (!strstr(where, p.path_part.c_str())) return false;
  }
  if (++p.matched != p.number) return false;
  errno = error;
  return true;
}

std::string id_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void log_line(std::string line) {
  std::lock_guard<std::mutex> held(plan().lock);
  plan().log.push_back(std::move(line));
}

// True when a flush of `fd` is to be slow.
bool slow(int fd) {
  const fault_plan& p = plan();
  if (!p.flush_ms) return false;
  if (p.slow_end.empty()) return true;
  std::string path = path_of(fd);
  return path.size() >= p.slow_end.size() &&
         path.compare(path.size() - p.slow_end.size(), std::string::npos, p.slow_end) == 0;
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
  return fails("open", EACCES, path) ? -1 : __real_open(path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  return fails("read", EIO, nullptr, fd) ? -1 : __real_read(fd, buffer, size);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  return fails("write", ENOSPC, nullptr, fd) ? -1 : __real_write(fd, buffer, size);
}

// A failing close still releases the descriptor, as on Linux.
int __wrap_close(int fd) {
  bool fail = fails("close", EIO, nullptr, fd);
  int result = __real_close(fd);
  return fail ? -1 : result;
}

int __wrap_fsync(int fd) {
  if (fails("fsync", EIO, nullptr, fd)) return -1;
  if (slow(fd)) std::this_thread::sleep_for(std::chrono::milliseconds(plan().flush_ms));
  int result = __real_fsync(fd);
  struct stat st;
  if (result == 0 && __real_fstat(fd, &st) == 0) log_line("flushed " + id_of(st));
  return result;
}

int __wrap_rename(const char* from, const char* to) {
  if (fails("rename", EIO, to)) return -1;
  struct stat st;
  if (__real_lstat(from, &st) == 0) log_line(std::string("rename ") + to + " " + id_of(st));
  return __real_rename(from, to);
}

// An exchange of two names counts as a rename.
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (fails("rename", EIO, to)) return -1;
  struct stat st;
  if (__real_lstat(from, &st) == 0) log_line(std::string("rename ") + to + " " + id_of(st));
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_unlink(const char* path) {
  if (fails("unlink", EIO, path)) return -1;
  log_line(std::string("unlink ") + path);
  return __real_unlink(path);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  return fails("mkdir", EIO, path) ? -1 : __real_mkdir(path, mode);
}

int __wrap_stat(const char* path, struct stat* st) {
  return fails("stat", EIO, path) ? -1 : __real_stat(path, st);
}

int __wrap_lstat(const char* path, struct stat* st) {
  return fails("lstat", EIO, path) ? -1 : __real_lstat(path, st);
}

int __wrap_fstat(int fd, struct stat* st) {
  return fails("fstat", EIO, nullptr, fd) ? -1 : __real_fstat(fd, st);
}

ssize_t __wrap_readlink(const char* path, char* target, size_t size) {
  return fails("readlink", EIO, path) ? -1 : __real_readlink(path, target, size);
}

int __wrap_access(const char* path, int mode) {
  return fails("access", EIO, path) ? -1 : __real_access(path, mode);
}

int __wrap_fchmod(int fd, mode_t mode) {
  return fails("fchmod", EPERM, nullptr, fd) ? -1 : __real_fchmod(fd, mode);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  return fails("fopen", EACCES, path) ? nullptr : __real_fopen(path, mode);
}

FILE* __wrap_fdopen(int fd, const char* mode) {
  return fails("fdopen", ENOMEM) ? nullptr : __real_fdopen(fd, mode);
}

// A failing read sets the stream's error indicator, as a real one does: a
// write to a stream that is open for reading alone fails and sets it.
size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  if (!fails("fread", EIO, nullptr, fileno(stream)))
    return __real_fread(buffer, size, count, stream);
  fputc(0, stream);
  errno = EIO;
  return 0;
}

// Console output is not a file kelvor writes; only other streams count.
size_t __wrap_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (stream == stdout || stream == stderr) return __real_fwrite(buffer, size, count, stream);
  return fails("fwrite", ENOSPC, nullptr, fileno(stream))
             ? 0
             : __real_fwrite(buffer, size, count, stream);
}

int __wrap_fflush(FILE* stream) {
  if (stream == stdout) return __real_fflush(stream);
  return fails("fflush", ENOSPC, nullptr, stream ? fileno(stream) : -1) ? EOF
                                                                        : __real_fflush(stream);
}

int __wrap_fclose(FILE* stream) {
  int result = __real_fclose(stream);
  return fails("fclose", EIO) ? EOF : result;
}
}
