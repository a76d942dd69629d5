// POSIX implementation of the platform interface (Linux and the like).
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform.h"

namespace {

const char temp_suffix[] = ".kelvor-new";

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a replacement of `path` is renamed onto: symbolic links are
// followed as opening the path would follow them, so that a link stays a link
// and the file it names changes, or is made again when it is gone.
std::string resolved(const char* path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
    struct stat st;
    char target[PATH_MAX];
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    target[n] = '\0';
    p = target[0] == '/' ? std::string(target) : directory_of(p) + "/" + target;
  }
  return p;
}

// Makes a rename in `dir` durable before anything that depends on it.
void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

int copy_contents(int from, int to) {
  static thread_local char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (!write_all(to, buffer, static_cast<size_t>(n))) return 0;
  }
}

// Opens a fresh temporary file to replace `target` with, removing any that a
// killed run left; O_EXCL refuses to follow a link planted at that name. A
// target we may not write to is not replaced either.
int open_temp(const std::string& target, const std::string& temp) {
  if (access(target.c_str(), W_OK) != 0 && errno != ENOENT) return -1;
  unlink(temp.c_str());
  return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Gives the temporary file the mode (and, where allowed, the owner) of
// `like` and flushes it to disk.
int seal_temp(int fd, const struct stat& like) {
  if (fchown(fd, like.st_uid, like.st_gid) != 0) {
    // Only the owner or root may give a file away; keeping ours is fine.
  }
  return fchmod(fd, like.st_mode & 07777) == 0 && fsync(fd) == 0;
}

// Renames the sealed and closed temporary file onto `target`: the last step,
// taken only when everything before it succeeded, so that a failure reported
// after it cannot leave the target replaced.
int put_in_place(const std::string& temp, const std::string& target) {
  if (rename(temp.c_str(), target.c_str()) != 0) return 0;
  sync_directory(directory_of(target));
  return 1;
}

}  // namespace

std::string native_path(const std::string& path) {
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

bool is_rooted(const std::string& path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

std::string file_key(const char* path, std::map<std::string, std::string>* known_dirs) {
  struct stat st;
  if (stat(path, &st) == 0)
    return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  if (lstat(path, &st) == 0) return "";
  // Nothing there yet: the full path, its existing directories resolved. The
  // usual case, a plain name in a directory that exists, resolves the
  // directory alone, once for all the names in it.
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name != "" && name != "." && name != "..") {
    std::map<std::string, std::string> here;
    std::map<std::string, std::string>& dirs = known_dirs ? *known_dirs : here;
    auto found = dirs.try_emplace(dir);
    if (found.second) {
      char* full = realpath(dir.c_str(), nullptr);
      found.first->second = full ? full : "";
      free(full);
    }
    const std::string& full = found.first->second;
    if (!full.empty()) return "path " + full + (full.back() == '/' ? "" : "/") + name;
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  std::filesystem::path where = std::filesystem::weakly_canonical(full, ec);
  return "path " + (ec ? full.lexically_normal() : where).string();
}

std::string real_path(const char* path) {
  char* full = realpath(path, nullptr);
  if (!full) return "";
  std::string out = full;
  free(full);
  return out;
}

uint64_t file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

void make_dir(const char* path) { mkdir(path, 0777); }

bool path_exists(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return true;
  // Only an answer that nothing is there counts as absent. Taking a failed
  // look (EIO, EACCES, ENOMEM) for absence would convert a converted file
  // again and overwrite its backup copy, the original, with it.
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

int copy_file_whole(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return 0;
  }
  std::string target = resolved(to);
  std::string temp = target + temp_suffix;
  int out = open_temp(target, temp);
  int ok = out >= 0 && copy_contents(in, out);
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    ok = seal_temp(out, st);
  }
  if (out >= 0) {
    if (close(out) != 0) ok = 0;
    ok = ok && put_in_place(temp, target);
    if (!ok) unlink(temp.c_str());
  }
  close(in);
  return ok;
}

int unshare_file(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return st.st_nlink <= 1 || copy_file_whole(path, path);
}

int delete_file(const char* path) { return unlink(path) == 0; }

void remove_leftover(const char* target) { unlink((resolved(target) + temp_suffix).c_str()); }

replacement::replacement(const char* target)
    : target_(resolved(target)), temp_(target_ + temp_suffix) {
  int fd = open_temp(target_, temp_);
  if (fd < 0) return;
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    unlink(temp_.c_str());
  }
}

replacement::~replacement() {
  if (!file_) return;
  fclose(file_);
  unlink(temp_.c_str());
}

int replacement::commit() {
  if (!file_) return 0;
  struct stat st;
  int ok = fflush(file_) == 0 && stat(target_.c_str(), &st) == 0 && seal_temp(fileno(file_), st);
  if (fclose(file_) != 0) ok = 0;
  file_ = nullptr;
  ok = ok && put_in_place(temp_, target_);
  if (!ok) unlink(temp_.c_str());
  return ok;
}

file_mapping::file_mapping(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Every block gets its room on disk first: a write through the mapping into
  // a hole (a sparse file) on a full file system would end the process with
  // SIGBUS instead of failing here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      posix_fallocate(fd, 0, st.st_size) != 0) {
    close(fd);
    return;
  }
  void* view =
      mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return;
  }
  data_ = static_cast<unsigned char*>(view);
  size_ = static_cast<size_t>(st.st_size);
  file_ = fd;
}

file_mapping::~file_mapping() {
  if (data_) munmap(data_, size_);
  if (file_ >= 0) close(static_cast<int>(file_));
}

FILE* open_regular_file(const char* path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* file = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0)
    file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

FILE* open_list(const char* path) { return fopen(path, "rb"); }

bool read_list_piece(FILE* list, std::string& piece) {
  const size_t most = 259;
  piece.clear();
  while (piece.size() < most) {
    int c = getc(list);
    if (c == EOF) break;
    if (c == 0x1A) {
      ungetc(c, list);  // every later read ends here too
      break;
    }
    if (c == '\r') {
      int next = getc(list);
      if (next == '\n')
        c = '\n';
      else if (next != EOF)
        ungetc(next, list);
    }
    piece += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !piece.empty();
}
