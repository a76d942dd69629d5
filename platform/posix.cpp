// POSIX implementation of the platform interface (Linux and the like).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform.h"

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path of `name` in the directory that `path` is in.
std::string beside(const std::string& path, const std::string& name) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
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

// Makes a rename in `dir` durable before anything that depends on it. False
// when the flush fails (an I/O error: the rename may not be on disk); a file
// system that cannot flush a directory at all (EINVAL, as VirtualBox's shared
// folders), or a directory that cannot be opened, is taken as flushed.
bool sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return true;
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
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

// The buffer lives only for the copy: a worker keeps no memory of its own.
int copy_contents(int from, int to, const copied_bytes& seen) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (seen) seen(buffer.data(), static_cast<size_t>(n));
    if (!write_all(to, buffer.data(), static_cast<size_t>(n))) return 0;
  }
}

file_state state_from(const struct stat& st) {
  file_state state;
  state.key = "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  state.size = static_cast<uint64_t>(st.st_size);
  state.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  state.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return state;
}

// Opens a regular file for reading and gives its status; -1 for anything
// else. O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
// writer. It is cleared again once the file is known to be a regular one.
int open_regular(const char* path, struct stat& st) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0) return fd;
  close(fd);
  return -1;
}

// Takes the lock on a temporary file that tells the leftover scans of other
// runs that it is being written. False when one of them took it first: the
// file is then about to be removed, or is removed already.
bool hold_temp(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;  // no locks here: go on
  struct stat st;
  return fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// True when `target` may be replaced: nothing is there, or a file that we
// may write to and that has a write permission bit. A file without one is
// read-only for whoever runs kelvor: root may write to it all the same, but
// its owner made it read-only.
bool may_replace(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return errno == ENOENT;
  return (st.st_mode & 0222) != 0 && access(target.c_str(), W_OK) == 0;
}

// Creates a temporary file beside `target` under a fresh name (in `temp`),
// with `mode` (less the umask), and holds its lock until it is closed. O_EXCL
// makes the name ours alone: it refuses a file that is there already, a link
// planted at that name too, and the next name is tried. A target that may
// not be replaced is not.
int open_temp(const std::string& target, std::string& temp, mode_t mode = 0600) {
  if (!may_replace(target)) return -1;
  for (int tries = 0; tries < 100; ++tries) {
    temp = beside(target, next_temp_name());
    // Read and write: a new file is read back once written (replacement::commit).
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 && hold_temp(fd)) return fd;
    if (fd < 0 && errno != EEXIST) return -1;
    if (fd >= 0) close(fd);
  }
  return -1;
}

// Gives the temporary file the owner of `like`, where allowed.
void give_owner(int fd, const struct stat& like) {
  if (fchown(fd, like.st_uid, like.st_gid) != 0) {
    // Only the owner or root may give a file away; keeping ours is fine.
  }
}

// Gives the temporary file the mode (and, where allowed, the owner) of `like`.
int give_owner_and_mode(int fd, const struct stat& like) {
  give_owner(fd, like);
  return fchmod(fd, like.st_mode & 07777) == 0;
}

// Renames the sealed temporary file onto `target`: the last step, taken only
// when everything before it succeeded, so that a failure reported after it
// cannot leave the target replaced. The file is still open and locked, so
// that no other run's leftover scan takes it for an idle one. With
// `durable`, the rename itself is on disk when this returns.
int put_in_place(const std::string& temp, const std::string& target, bool durable) {
  if (rename(temp.c_str(), target.c_str()) != 0) return 0;
  return !durable || sync_directory(directory_of(target));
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

namespace {

// Splits `path` at its last "/" into the directory, "/" kept ("." when there
// is none), and the name after it.
void split(const std::string& path, std::string& dir, std::string& name) {
  size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  name = path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// True when `name` names an entry of its directory rather than the directory
// itself or its parent.
bool is_plain_name(const std::string& name) { return name != "" && name != "." && name != ".."; }

// The full path of the directory `dir`, links followed, looked up once for
// all the names in it where `known_dirs` keeps what was found; "" when it
// cannot be made.
std::string real_dir(const std::string& dir, std::map<std::string, std::string>* known_dirs) {
  if (!known_dirs) return real_path(dir.c_str());
  auto found = known_dirs->try_emplace(dir);
  if (found.second) found.first->second = real_path(dir.c_str());
  return found.first->second;
}

std::string joined(const std::string& full_dir, const std::string& name) {
  return full_dir + (full_dir.back() == '/' ? "" : "/") + name;
}

// The device and the inode: what every name of a file shares.
std::string key_of(const struct stat& st) {
  return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// The file_key of a path where nothing is: the full path, its existing
// directories resolved. The usual case, a plain name in a directory that
// exists, resolves the directory alone, once for all the names in it.
std::string key_of_nothing(const char* path, std::map<std::string, std::string>* known_dirs) {
  std::string dir, name;
  split(path, dir, name);
  if (is_plain_name(name)) {
    std::string full = real_dir(dir, known_dirs);
    if (!full.empty()) return "path " + joined(full, name);
  }
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  std::filesystem::path where = std::filesystem::weakly_canonical(full, ec);
  return "path " + (ec ? full.lexically_normal() : where).string();
}

}  // namespace

// stat gives the device with the inode: nothing is dearer to ask.
std::string rough_key_of(const std::string& key) { return key; }

// A path that is no link takes a single look.
std::string file_key_and_link(const char* path, bool& link,
                              std::map<std::string, std::string>* known_dirs,
                              const std::unordered_set<std::string>*, file_state* state) {
  struct stat st;
  link = false;
  if (lstat(path, &st) != 0) return key_of_nothing(path, known_dirs);
  link = S_ISLNK(st.st_mode);
  if (link && stat(path, &st) != 0) return "";
  if (state && S_ISREG(st.st_mode)) *state = state_from(st);
  return key_of(st);
}

std::string file_key(const char* path, std::map<std::string, std::string>* known_dirs) {
  bool link;
  return file_key_and_link(path, link, known_dirs);
}

namespace {

// The name key of the file `st` tells of, whose real path is `real`: its key,
// and for a file with several names, the key of the folder that holds this
// one (a bind mount shows the same folder) and the name in it.
std::string name_key_of(const struct stat& st, const std::string& real) {
  std::string key = key_of(st);
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) return key;
  struct stat folder;
  if (stat(directory_of(real).c_str(), &folder) != 0) return key + " at " + real;
  return key + " in " + key_of(folder) + " " + real.substr(real.rfind('/') + 1);
}

}  // namespace

namespace {

std::string real_path_of(const char* path, std::map<std::string, std::string>* known_dirs,
                         std::string* key, std::string* name_key, file_state* state) {
  // The usual case, a plain name that is no link in a directory looked up
  // before, takes a single look.
  std::string dir, name;
  split(path, dir, name);
  struct stat st;
  if (known_dirs && is_plain_name(name) && lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::string full = real_dir(dir, known_dirs);
    if (!full.empty()) {
      std::string out = joined(full, name);
      if (key) *key = key_of(st);
      if (name_key) *name_key = name_key_of(st, out);
      if (state && S_ISREG(st.st_mode)) *state = state_from(st);
      return out;
    }
  }
  if (key) *key = file_key(path, known_dirs);
  char* full = realpath(path, nullptr);
  if (!full) return "";
  std::string out = full;
  free(full);
  if (name_key) *name_key = stat(out.c_str(), &st) == 0 ? name_key_of(st, out) : "";
  return out;
}

}  // namespace

// name_here takes nothing more from the look than the real path itself.
std::string real_path(const char* path, std::map<std::string, std::string>* known_dirs,
                      std::string* key, std::string* name_key, std::string* here,
                      file_state* state) {
  std::string real = real_path_of(path, known_dirs, key, name_key, state);
  if (here && !real.empty()) *here = name_here(path, real, known_dirs);
  return real;
}

namespace {

// One line of /proc/self/mountinfo: a mount's id, its file system, the
// folder of the file system that it shows, and where it shows it.
struct mount_entry {
  uint64_t id = 0;
  std::string device, root, at;
};

// A path as mountinfo writes it, with "\040" for a space and the like.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i)
    if (field[i] == '\\' && field.size() - i >= 4) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  return out;
}

std::vector<mount_entry> mounts() {
  std::vector<mount_entry> found;
  FILE* info = fopen("/proc/self/mountinfo", "re");
  if (!info) return found;
  char* line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, info) > 0) {
    char device[64], root[PATH_MAX], at[PATH_MAX];
    unsigned long long id, parent;
    if (sscanf(line, "%llu %llu %63s %4095s %4095s", &id, &parent, device, root, at) == 5)
      found.push_back({id, device, unescaped(root), unescaped(at)});
  }
  free(line);
  fclose(info);
  return found;
}

// The id of the mount that shows `path`; 0 when the system cannot tell.
uint64_t mount_of(const char* path) {
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
  return sx.stx_mnt_id;
}

// The rest of `path` after `dir` ("/" kept in front), when it lies there.
bool below_dir(const std::string& path, const std::string& dir, std::string& rest) {
  if (dir == "/") return rest = path, true;
  if (path.compare(0, dir.size(), dir) != 0 ||
      (path.size() > dir.size() && path[dir.size()] != '/'))
    return false;
  rest = path.substr(dir.size());
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The folder `dir` (a real path), where a mount other than that of `here`
// shows it (a bind mount, say), as the mount that shows most of its file
// system shows it, the first made of those that do, within `here`: one path
// for the folder, whichever mount a name of it goes through. `dir` itself
// where no other path is found.
std::string unbound(const std::string& dir, const std::string& here) {
  uint64_t mount = mount_of(dir.c_str());
  if (mount == 0 || mount == mount_of(here.c_str())) return dir;
  std::vector<mount_entry> all = mounts();
  auto own =
      std::find_if(all.begin(), all.end(), [&](const mount_entry& m) { return m.id == mount; });
  std::string rest;
  if (own == all.end() || !below_dir(dir, own->at, rest)) return dir;
  std::string in_fs = own->root == "/" ? rest : own->root + rest;
  std::vector<const mount_entry*> showing;
  for (const mount_entry& m : all)
    if (m.device == own->device && below_dir(in_fs, m.root, rest)) showing.push_back(&m);
  std::sort(showing.begin(), showing.end(), [](const mount_entry* x, const mount_entry* y) {
    return x->root.size() != y->root.size() ? x->root.size() < y->root.size() : x->id < y->id;
  });
  for (const mount_entry* m : showing) {
    below_dir(in_fs, m->root, rest);
    std::string there = m->at == "/" ? (rest.empty() ? "/" : rest) : m->at + rest;
    if (below_dir(there, here, rest) && same_file(there, dir)) return there;
  }
  return dir;
}

// `real` in the folder that unbound gives for its own, looked up once for
// each folder where `known_dirs` keeps what was found.
std::string unbound_path(const std::string& real, const std::string& here,
                         std::map<std::string, std::string>* known_dirs) {
  size_t slash = real.rfind('/');
  if (slash == std::string::npos || slash == 0) return real;
  std::string dir = real.substr(0, slash);
  if (!known_dirs) return unbound(dir, here) + real.substr(slash);
  // A newline starts no listed path: these keys are apart from the others.
  auto found = known_dirs->try_emplace("\n" + dir);
  if (found.second) found.first->second = unbound(dir, here);
  return found.first->second + real.substr(slash);
}

}  // namespace

// A file that is not there is named where a replacement would make it. A
// file that a bind mount shows in two places is named by one of them.
std::string name_here(const char* path, const std::string& real_found,
                      std::map<std::string, std::string>* known_dirs) {
  std::string here = real_dir(".", known_dirs);
  std::string real = real_found.empty() ? final_path(path) : real_found;
  if (!real.empty() && !here.empty()) real = unbound_path(real, here, known_dirs);
  if (real.empty() || here.empty() || real.compare(0, here.size(), here) != 0) return "";
  if (here == "/") return real.substr(1);
  return real.size() > here.size() && real[here.size()] == '/' ? real.substr(here.size() + 1) : "";
}

std::string name_on_disk(const char* path) {
  std::string dir, name;
  split(path, dir, name);
  return name;
}

bool is_device(const char*) { return false; }

bool is_link(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

std::string final_path(const char* path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(resolved(path), ec);
  if (ec) return "";
  std::filesystem::path where = std::filesystem::weakly_canonical(full, ec);
  return (ec ? full.lexically_normal() : where).string();
}

uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// A machine of more processors than a cpu_set_t holds needs a larger set.
unsigned usable_processors() {
  for (int most = CPU_SETSIZE; most <= (1 << 20); most *= 2) {
    cpu_set_t* set = CPU_ALLOC(most);
    if (!set) return 0;
    size_t size = CPU_ALLOC_SIZE(most);
    int got = sched_getaffinity(0, size, set);
    int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(count);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

void* allocate_large(size_t size) {
  // glibc raises its threshold for taking a block straight from the system
  // to the size of each such block freed, and then keeps later ones of that
  // size in a worker's arena once freed: the workers' images would hold more
  // than their share. A fixed threshold gives every buffer of megabytes back
  // when it is freed.
  static const int fixed_threshold = mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)fixed_threshold;
  void* p = malloc(size);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (p && size >= (size_t{4} << 20) && page > 0) {
    // madvise takes whole pages: the ones that lie inside the buffer.
    uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) / page * page;
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  return p;
}

uint64_t file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool make_dir(const char* path) { return mkdir(path, 0777) == 0; }

bool flush_dir(const std::string& dir) { return sync_directory(dir); }

bool path_exists(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return true;
  // Only an answer that nothing is there counts as absent. Taking a failed
  // look (EIO, EACCES, ENOMEM) for absence would convert a converted file
  // again and overwrite its backup copy, the original, with it.
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

file_state state_of(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return state_from(st);
}

namespace {

// Moves the sealed temporary file onto `target` while `target` is the file in
// state `expected`: looked at first, then moved by an exchange that leaves
// the old file under the temporary name, where it is looked at again (its
// identity, size and modification time: the exchange changes its change
// time) and exchanged back when another file took its place meanwhile. A
// file system without exchanges gets a plain rename after the look.
int put_in_place_of(const std::string& temp, const std::string& target,
                    const file_state& expected) {
  if (state_of(target.c_str()) != expected) return 0;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return (errno == EINVAL || errno == ENOSYS) && put_in_place(temp, target, false);
  file_state out = state_of(temp.c_str());
  if (out.key == expected.key && out.size == expected.size && out.modified == expected.modified) {
    unlink(temp.c_str());
    return 1;
  }
  renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
  return 0;
}

}  // namespace

staged_copy::staged_copy(const char* from, const char* to, const copied_bytes& seen) {
  struct stat st;
  int in = open_regular(from, st);
  if (in < 0) return;
  source_ = state_from(st);
  target_ = to;
  std::string temp;
  int out = open_temp(target_, temp);
  int ok = out >= 0 && copy_contents(in, out, seen);
  close(in);
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    give_owner(out, st);
    sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    temp_ = temp;
    open_ = out;
    attributes_ = st.st_mode & 07777;
  } else if (out >= 0) {
    close(out);
    unlink(temp.c_str());
  }
}

staged_copy::~staged_copy() {
  if (temp_.empty()) return;
  close(static_cast<int>(open_));
  unlink(temp_.c_str());
}

// The state is checked after the flush, so that a file replaced meanwhile is
// never moved over.
int staged_copy::finish(const file_state* expected) {
  if (temp_.empty()) return 0;
  int fd = static_cast<int>(open_);
  int moved =
      fchmod(fd, static_cast<mode_t>(attributes_)) == 0 && fsync(fd) == 0 &&
      (expected ? put_in_place_of(temp_, target_, *expected) : put_in_place(temp_, target_, false));
  struct stat st;
  if (moved && fstat(fd, &st) == 0) placed_ = state_from(st);
  int ok = moved && sync_directory(directory_of(target_));
  if (!moved) unlink(temp_.c_str());
  close(fd);  // all of it is on disk: nothing is left for the close to fail on
  temp_.clear();
  return ok;
}

int copy_file_whole(const char* from, const char* to, const copied_bytes& seen,
                    const std::function<int()>& keep) {
  staged_copy copy(from, copy_place(to).c_str(), seen);
  return copy.written() && (!keep || keep()) && copy.finish();
}

// link() never replaces what is at `to`; the old name goes once the new one
// is on disk.
int move_file(const char* from, const char* to) {
  if (link(from, to) == 0) {
    if (sync_directory(directory_of(to)) && unlink(from) == 0) return 1;
    unlink(to);
    return 0;
  }
  if (errno != EXDEV && errno != EPERM) return 0;
  struct stat st;
  if (lstat(to, &st) == 0 || errno != ENOENT) return 0;
  if (!copy_file_whole(from, to)) return 0;
  if (unlink(from) == 0) return 1;
  unlink(to);
  return 0;
}

FILE* open_for_append(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "ab");
  if (!file) close(fd);
  return file;
}

bool read_whole_file(const char* path, std::string& bytes, file_state* state) {
  struct stat st;
  int fd = open_regular(path, st);
  if (fd < 0) return false;
  if (state) *state = state_from(st);
  bytes.clear();
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string copy_place(const char* to) { return resolved(to); }

int delete_file(const char* path) { return unlink(path) == 0; }

std::string temp_dir_of(const char* target) { return directory_of(resolved(target)); }

// A temporary file is idle when its lock can be had: no writer holds it. The
// lock is taken on the file the name still leads to, and held while the name
// is removed.
void remove_leftovers(const std::string& dir, const std::unordered_set<std::string>& keep) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = readdir(d))
    if (is_temp_name(e->d_name)) found.push_back(dir + "/" + e->d_name);
  closedir(d);
  for (const std::string& path : found) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, now;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !keep.count(key_of(st)) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &now) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      unlink(path.c_str());
    close(fd);
  }
}

replacement::replacement(const char* target) : target_(resolved(target)) {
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

namespace {

// Reads the file open at `fd` from its start, through `seen`, leaving its
// offset as it was.
int read_back(int fd, const copied_bytes& seen) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    seen(buffer.data(), static_cast<size_t>(n));
    // A short read of a regular file is its end: one call for a small file.
    if (static_cast<size_t>(n) < buffer.size()) return 1;
    at += n;
  }
}

}  // namespace

int replacement::commit(const std::function<int()>& before, const file_state* expected,
                        const copied_bytes& seen, file_state* placed) {
  if (!file_) return 0;
  int fd = fileno(file_);
  struct stat st;
  // The new contents go to disk first: only the move changes the target, so
  // `before` may keep the old file meanwhile (on another thread, too). The
  // directory is not flushed: the old file's backup copy is on disk, and a
  // rename lost in a power cut leaves the old file, which equals its backup
  // copy and is converted again by the next run.
  int ok =
      fflush(file_) == 0 && (!seen || read_back(fd, seen)) && stat(target_.c_str(), &st) == 0 &&
      give_owner_and_mode(fd, st) && fsync(fd) == 0 && (!before || before()) &&
      (expected ? put_in_place_of(temp_, target_, *expected) : put_in_place(temp_, target_, false));
  if (ok && placed && fstat(fd, &st) == 0) *placed = state_from(st);
  if (!ok) unlink(temp_.c_str());
  fclose(file_);  // all of it is on disk: nothing is left for the close to fail on
  file_ = nullptr;
  return ok;
}

int start_writing_out(FILE* file) {
  if (fflush(file) != 0) return 0;
  sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
  return 1;
}

// A name whose type the directory does not tell (DT_UNKNOWN) is looked at.
bool read_folder(const std::string& dir, std::vector<folder_item>& items) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    struct stat st;
    if (e->d_type == DT_UNKNOWN && lstat((dir + "/" + name).c_str(), &st) == 0)
      folder = S_ISDIR(st.st_mode);
    items.push_back({std::move(name), folder});
  }
  closedir(d);
  return true;
}

char separator() { return '/'; }

// RENAME_NOREPLACE moves the file only where nothing is at `path`; a file
// system that cannot do that links the file there instead, which fails as
// well when a name is taken.
int write_new_file(const char* path, const std::string& contents) {
  std::string temp;
  int fd = open_temp(path, temp, 0666);
  if (fd < 0) return 0;
  int ok = write_all(fd, contents.data(), contents.size()) && fsync(fd) == 0;
  bool moved = ok && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0;
  if (ok && !moved) ok = (errno == EINVAL || errno == ENOSYS) && link(temp.c_str(), path) == 0;
  if (!moved) unlink(temp.c_str());
  close(fd);
  if (ok) sync_directory(directory_of(path));
  return ok;
}

FILE* open_regular_file(const char* path) {
  struct stat st;
  int fd = open_regular(path, st);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

FILE* open_list(const char* path) { return open_regular_file(path); }

namespace {

void lock(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// True when `path` no longer names the open `file`.
bool replaced(FILE* file, const char* path) {
  struct stat open_one, named;
  return fstat(fileno(file), &open_one) == 0 && stat(path, &named) == 0 &&
         (open_one.st_dev != named.st_dev || open_one.st_ino != named.st_ino);
}

// The list `path` names now, when it is no longer the open `list`.
FILE* newest(FILE* list, const char* path) {
  FILE* now = replaced(list, path) ? open_list(path) : nullptr;
  if (!now) return list;
  fclose(list);
  return now;
}

}  // namespace

run_lock::run_lock(FILE*& list, const char* path) {
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    folder_ = folder;
    lock(folder);
    list = newest(list, path);
    return;
  }
  for (lock(fileno(list));;) {
    FILE* now = newest(list, path);
    if (now == list) return;
    list = now;
    lock(fileno(list));
  }
}

run_lock::~run_lock() {
  if (folder_ >= 0) close(static_cast<int>(folder_));
}

// Names are bytes here: a list in any 8-bit encoding names files as its
// bytes spell them.
std::vector<std::string> readings_of_8bit(const std::string& bytes) { return {bytes}; }

// $PWD keeps the links the shell went through to get here, which
// `find "$PWD"` writes as they are.
std::vector<std::string> spellings_of_here() {
  std::vector<std::string> here;
  if (char* real = realpath(".", nullptr)) {
    here.push_back(real);
    free(real);
  }
  const char* shown = getenv("PWD");
  struct stat st, dot;
  if (shown && shown[0] == '/' && (here.empty() || here[0] != shown) && stat(shown, &st) == 0 &&
      stat(".", &dot) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino)
    here.push_back(shown);
  return here;
}

// A "\" separates names in a listed path here too (see native_path).
std::string path_below(const std::string& path, const std::string& dir) {
  std::string native = native_path(path);
  if (dir.empty() || native.compare(0, dir.size(), dir) != 0) return "";
  size_t at = dir.size();
  if (dir.back() != '/' && (at == native.size() || native[at] != '/')) return "";
  at = native.find_first_not_of('/', at);
  return at == std::string::npos ? "" : path.substr(at);
}

long long show_on_terminal(FILE* stream, const std::string&, const std::string& bytes) {
  fputs(bytes.c_str(), stream);
  fflush(stream);
  return -1;
}

// A terminal here is erased with the carriage return and spaces.
void erase_from(FILE*, long long) {}

bool is_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

// A terminal here belongs to whoever opened it and outlives kelvor.
unsigned processes_on_console() { return 0; }

void discard_typed(FILE* stream) { tcflush(fileno(stream), TCIFLUSH); }

int read_key(FILE* stream) {
  int fd = fileno(stream);
  struct termios was, one_key;
  if (tcgetattr(fd, &was) != 0) return -1;
  one_key = was;
  one_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  one_key.c_cc[VMIN] = 1;
  one_key.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &one_key) != 0) return -1;
  unsigned char key;
  ssize_t n;
  while ((n = read(fd, &key, 1)) < 0 && errno == EINTR) {
  }
  tcsetattr(fd, TCSANOW, &was);
  return n == 1 ? key : -1;
}
