// Windows implementation of the platform interface (32-bit Windows): the
// kernel32 file calls and the runtime's text-mode reading of the list.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace {

// The attributes that SetFileAttributesA can give a file.
const DWORD settable_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_TEMPORARY;

bool is_file(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Deletes a temporary file, read-only or not; a directory of that name stays.
void remove_temp(const std::string& temp) {
  DWORD attributes = GetFileAttributesA(temp.c_str());
  if (!is_file(attributes)) return;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesA(temp.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  DeleteFileA(temp.c_str());
}

// Gives the flushed temporary file `attributes` and moves it onto `target`;
// with `durable` (write-through) the move itself is on disk when this returns. A
// read-only file is never replaced: Windows refuses that, and the check makes
// it hold where read-only is only a permission bit that a rename ignores, as
// under Wine.
int move_into_place(const std::string& temp, DWORD attributes, const char* target, bool durable) {
  DWORD old = GetFileAttributesA(target);
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) return 0;
  DWORD kept = attributes & settable_attributes;
  return SetFileAttributesA(temp.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL) &&
         MoveFileExA(temp.c_str(), target,
                     MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0));
}

HANDLE handle_of(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The path of `name` in the directory that `path` is in.
std::string beside(const std::string& path, const std::string& name) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Opens a file on a disk for reading, sharing it as fopen does; a pipe or a
// device (CON, NUL and the like, in any directory) could keep a read waiting,
// and a directory is no file. INVALID_HANDLE_VALUE for anything else.
HANDLE open_disk_file(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return file;
  CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// A stream over an open handle (which it then owns), with the runtime's
// `flags` and `mode`; null, with the handle closed, when it cannot be made.
FILE* stream_of(HANDLE file, int flags, const char* mode) {
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
  if (fd == -1) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (!stream) _close(fd);
  return stream;
}

// True when `target` is a file marked read-only: Windows lets no one replace
// it, administrators neither, so the new contents are not even written.
bool is_read_only(const std::string& target) {
  DWORD attributes = GetFileAttributesA(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Creates a temporary file beside `target` under a fresh name (in `temp`),
// open for writing. CREATE_NEW fails rather than open a file that is there
// already: the name is ours alone, and the next one is tried. The file is
// not shared for deleting, so that no other run's leftover scan removes it
// while it is open. A read-only target gets none.
HANDLE create_temp(const std::string& target, std::string& temp) {
  if (is_read_only(target)) return INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < 100; ++tries) {
    temp = beside(target, next_temp_name());
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE ||
        (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS))
      return file;
  }
  return INVALID_HANDLE_VALUE;
}

// Copies the contents and times of the open file `from` into `to`.
bool copy_contents(HANDLE from, HANDLE to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got, put;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return false;
    if (got == 0) break;
    if (!WriteFile(to, buffer.data(), got, &put, nullptr) || put != got) return false;
  }
  FILETIME made, read, written;
  return GetFileTime(from, &made, &read, &written) && SetFileTime(to, &made, &read, &written);
}

}  // namespace

// Windows opens paths with "\" or "/" between components alike.
std::string native_path(const std::string& path) { return path; }

// "\x" or "/x" (the current drive's root, a share "\\server\share" or a
// device path "\\?\"), or a drive: "C:\x", and "C:x" too, which starts at
// drive C's own current directory. Windows reads any character before a
// colon in second place as a drive.
bool is_rooted(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && path[1] == ':';
}

namespace {

// The full path, with "\\" between names; "" when it cannot be made.
std::string full_path(const char* path) {
  DWORD length = GetFullPathNameA(path, 0, nullptr, nullptr);
  if (length == 0) return "";
  std::string full(length, '\0');
  length = GetFullPathNameA(path, length, &full[0], nullptr);
  full.resize(length);
  for (char& c : full) c = c == '/' ? '\\' : c;
  return full;
}

// `text` in upper case: Windows compares names without regard to case. ""
// when it cannot be made.
std::string upper(const std::string& text) {
  std::string out(text.size(), '\0');
  if (!text.empty() &&
      !LCMapStringA(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, text.data(),
                    static_cast<int>(text.size()), &out[0], static_cast<int>(text.size())))
    return "";
  return out;
}

// The full path spelt as the system compares names.
std::string full_path_upper(const char* path) { return upper(full_path(path)); }

// What the system keeps of the file or directory at `path` (volume, index,
// number of names); false when it cannot be opened or asked.
bool file_information(const char* path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return known != 0;
}

}  // namespace

// The volume's serial number and the file's index, which every name of a file
// or directory (hard links too) shares. A path where nothing exists gets its
// full path, which takes no look at the disk, so there is nothing to keep.
std::string file_key(const char* path, std::map<std::string, std::string>*) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file_information(path, info)) {
    uint64_t index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return "file " + std::to_string(info.dwVolumeSerialNumber) + " " + std::to_string(index);
  }
  // Something there that cannot be opened or asked, such as a link that leads
  // nowhere.
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return "";
  std::string full = full_path_upper(path);
  return full.empty() ? "" : "path " + full;
}

std::string file_key_and_link(const char* path, bool& link,
                              std::map<std::string, std::string>* known_dirs) {
  link = is_link(path);
  return file_key(path, known_dirs);
}

// Links are not followed: a replaced file's link is itself replaced here. The
// full path takes no look at the disk, so there is nothing to keep.
std::string real_path(const char* path, std::map<std::string, std::string>*, std::string* key) {
  if (key) *key = file_key(path);
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return "";
  return full_path_upper(path);
}

std::string final_path(const char* path) { return full_path_upper(path); }

uint64_t physical_memory() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// Large pages on Windows need a privilege users do not have.
void* allocate_large(size_t size) { return malloc(size); }

uint64_t file_size(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

// Links are not followed when a file is replaced, so a file's name here is
// the full path of `path` itself, in its own spelling.
std::string name_here(const char* path, const std::string&, std::map<std::string, std::string>*) {
  std::string full = full_path(path), here = full_path(".");
  if (full.empty() || here.empty()) return "";
  if (here.back() != '\\') here += '\\';
  if (full.size() <= here.size() || upper(full.substr(0, here.size())) != upper(here)) return "";
  return full.substr(here.size());
}

bool is_link(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_regular_file(const char* path) { return is_file(GetFileAttributesA(path)); }

void make_dir(const char* path) { CreateDirectoryA(path, nullptr); }

// Only an answer that nothing is there counts as absent. Taking a failed look
// (access denied, a network error) for absence would convert a converted file
// again and overwrite its backup copy, the original, with it.
bool path_exists(const char* path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return false;
    default:
      return true;
  }
}

// The copy gets the attributes of `from` but read-only: kelvor must be able
// to replace and delete its copies later. It is held open until finish().
staged_copy::staged_copy(const char* from, const char* to) : target_(to) {
  DWORD attributes = GetFileAttributesA(from);
  if (!is_file(attributes)) return;
  HANDLE in = open_disk_file(from);
  if (in == INVALID_HANDLE_VALUE) return;
  std::string temp;
  HANDLE out = create_temp(target_, temp);
  bool ok = out != INVALID_HANDLE_VALUE && copy_contents(in, out);
  CloseHandle(in);
  if (ok) {
    temp_ = temp;
    open_ = reinterpret_cast<intptr_t>(out);
    attributes_ = attributes & ~FILE_ATTRIBUTE_READONLY;
  } else if (out != INVALID_HANDLE_VALUE) {
    CloseHandle(out);
    DeleteFileA(temp.c_str());
  }
}

staged_copy::~staged_copy() {
  if (temp_.empty()) return;
  CloseHandle(handle_of(open_));
  remove_temp(temp_);
}

int staged_copy::finish() {
  if (temp_.empty()) return 0;
  int ok = FlushFileBuffers(handle_of(open_)) != 0;
  if (!CloseHandle(handle_of(open_))) ok = 0;
  ok = ok && move_into_place(temp_, attributes_, target_.c_str(), true);
  if (!ok) remove_temp(temp_);
  temp_.clear();
  return ok;
}

int copy_file_whole(const char* from, const char* to) { return staged_copy(from, to).finish(); }

int delete_file(const char* path) { return DeleteFileA(path) != 0; }

std::string temp_dir_of(const char* target) {
  std::string dir = beside(target, "");
  return dir.empty() ? "." : dir;
}

// A temporary file that a writer holds open cannot be deleted: it is not
// shared for deleting.
void remove_leftovers(const std::string& dir, const std::unordered_set<std::string>& keep) {
  std::string in = dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((in + ".kelvor-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string path = in + found.cFileName;
    if (is_temp_name(found.cFileName) && !keep.count(file_key(path.c_str()))) remove_temp(path);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

replacement::replacement(const char* target) : target_(target) {
  HANDLE file = create_temp(target_, temp_);
  if (file == INVALID_HANDLE_VALUE) return;
  file_ = stream_of(file, _O_WRONLY | _O_BINARY, "wb");
  if (!file_) DeleteFileA(temp_.c_str());
}

replacement::~replacement() {
  if (!file_) return;
  fclose(file_);
  remove_temp(temp_);
}

int replacement::commit(const std::function<int()>& before) {
  if (!file_) return 0;
  int ok = fflush(file_) == 0 && (!before || before()) &&
           FlushFileBuffers(handle_of(_get_osfhandle(_fileno(file_)))) != 0;
  if (fclose(file_) != 0) ok = 0;
  file_ = nullptr;
  DWORD attributes = GetFileAttributesA(target_.c_str());
  ok = ok && is_file(attributes) && move_into_place(temp_, attributes, target_.c_str(), false);
  if (!ok) remove_temp(temp_);
  return ok;
}

// Only a file on a disk: a pipe or a device could keep a read waiting.
FILE* open_regular_file(const char* path) {
  return stream_of(open_disk_file(path), _O_RDONLY | _O_BINARY, "rb");
}

// Text mode: the runtime turns CR LF into a newline and ends the file at a
// Ctrl-Z byte.
FILE* open_list(const char* path) {
  return stream_of(open_disk_file(path), _O_RDONLY | _O_TEXT, "r");
}

namespace {

// One byte far past any list's end is locked, not the text: other programs
// may still read the list, and only another kelvor run waits.
void lock(FILE* list) {
  OVERLAPPED at = {};
  at.OffsetHigh = 0x7FFFFFFF;
  LockFileEx(handle_of(_get_osfhandle(_fileno(list))), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

// True when `path` no longer names the open `list`.
bool replaced(FILE* list, const char* path) {
  BY_HANDLE_FILE_INFORMATION open_one, named;
  return GetFileInformationByHandle(handle_of(_get_osfhandle(_fileno(list))), &open_one) &&
         file_information(path, named) &&
         (open_one.dwVolumeSerialNumber != named.dwVolumeSerialNumber ||
          open_one.nFileIndexHigh != named.nFileIndexHigh ||
          open_one.nFileIndexLow != named.nFileIndexLow);
}

}  // namespace

// The list is locked: an open list, which is not shared for deleting, cannot
// be replaced. One saved in its place before it was opened is locked in turn.
run_lock::run_lock(FILE*& list, const char* path) {
  for (lock(list); replaced(list, path); lock(list)) {
    FILE* now = open_list(path);
    if (!now) return;
    fclose(list);
    list = now;
  }
}

run_lock::~run_lock() {}

// fgets tells no length, and a line may hold NUL bytes. So the buffer is
// filled with newlines first: the piece then ends at a newline that fgets'
// terminating NUL follows, or else just before the first newline (the fill
// after the terminator), or, with no newline left, at the buffer's end.
bool read_list_piece(FILE* list, std::string& piece) {
  char buffer[260];
  std::memset(buffer, '\n', sizeof buffer);
  piece.clear();
  if (!fgets(buffer, sizeof buffer, list)) return false;
  const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', sizeof buffer));
  size_t at = newline ? static_cast<size_t>(newline - buffer) : sizeof buffer;
  if (at == sizeof buffer)
    piece.assign(buffer, sizeof buffer - 1);
  else if (at + 1 < sizeof buffer && buffer[at + 1] == '\0')
    piece.assign(buffer, at + 1);
  else
    piece.assign(buffer, at - 1);
  return true;
}

// GetConsoleMode fails on a file, a pipe and the NUL device alike (which
// _isatty would take for a terminal).
bool is_terminal(FILE* stream) {
  DWORD mode;
  return GetConsoleMode(handle_of(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// The list needs room for one id only: the count comes back whole.
unsigned processes_on_console() {
  DWORD ids[1];
  return GetConsoleProcessList(ids, 1);
}
