// Windows implementation of the platform interface (32-bit Windows): the
// kernel32 wide file calls, on paths turned from the program's UTF-8 into
// UTF-16, and the console's own text calls.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

namespace {

std::wstring wide(const std::string& text) {
  std::u16string units = utf16_of(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const std::wstring& text) {
  return utf8_of(std::u16string(text.begin(), text.end()), true);
}

// The full path, with "\\" between names; L"" when it cannot be made. One
// call where it fits in MAX_PATH, as nearly every path does; a longer one
// gets the size it needs (with its null) from that call.
std::wstring full_wide(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, &full[0], nullptr);
  if (length >= full.size()) {
    full.assign(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    if (length >= full.size()) return L"";  // the current directory changed meanwhile
  }
  if (length == 0) return L"";
  full.resize(length);
  for (wchar_t& c : full) c = c == L'/' ? L'\\' : c;
  return full;
}

// Full paths from this length on take the "\\?\" form: the plain form of a
// directory's path may hold MAX_PATH less 12 (room for an 8.3 name in it).
const size_t longest_plain = MAX_PATH - 12;

// `path` as the wide calls take it: as it is where its full path is short,
// as the ANSI calls took it; otherwise its full path in the "\\?\" form
// ("\\?\UNC\" for a share), which the system takes as it is spelt.
std::wstring wide_path(const char* path) {
  std::wstring given = wide(path), full = full_wide(given);
  if (full.size() < longest_plain || full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0)
    return given;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC" + full.substr(1);
  return L"\\\\?\\" + full;
}

DWORD attributes_of(const char* path) { return GetFileAttributesW(wide_path(path).c_str()); }

// The attributes that SetFileAttributesW can give a file.
const DWORD settable_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_TEMPORARY;

bool is_file(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Deletes a temporary file, read-only or not; a directory of that name stays.
void remove_temp(const std::string& temp) {
  std::wstring path = wide_path(temp.c_str());
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (!is_file(attributes)) return;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  DeleteFileW(path.c_str());
}

// Gives the flushed temporary file `attributes` and moves it onto `target`;
// with `durable` (write-through) the move itself is on disk when this returns. A
// read-only file is never replaced: Windows refuses that, and the check makes
// it hold where read-only is only a permission bit that a rename ignores, as
// under Wine.
int move_into_place(const std::string& temp, DWORD attributes, const char* target, bool durable) {
  std::wstring from = wide_path(temp.c_str()), to = wide_path(target);
  DWORD old = GetFileAttributesW(to.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) return 0;
  DWORD kept = attributes & settable_attributes;
  return SetFileAttributesW(from.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL) &&
         MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0));
}

HANDLE handle_of(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The path of `name` in the directory that `path` is in.
std::string beside(const std::string& path, const std::string& name) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Opens a file on a disk for reading, sharing it as fopen does; a pipe or a
// device (CON, NUL and the like, in any directory) could keep a read waiting.
// A directory is no file: without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW
// opens none. INVALID_HANDLE_VALUE for anything else.
HANDLE open_disk_file(const char* path) {
  HANDLE file =
      CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) == FILE_TYPE_DISK) return file;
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
  DWORD attributes = attributes_of(target.c_str());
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
    // Read and write: a new file is read back once written (replacement::commit).
    HANDLE file = CreateFileW(wide_path(temp.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE ||
        (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS))
      return file;
  }
  return INVALID_HANDLE_VALUE;
}

// Copies the contents and times of the open file `from` into `to`.
bool copy_contents(HANDLE from, HANDLE to, const copied_bytes& seen) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got, put;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return false;
    if (got == 0) break;
    if (seen) seen(buffer.data(), got);
    if (!WriteFile(to, buffer.data(), got, &put, nullptr) || put != got) return false;
  }
  FILETIME made, read, written;
  return GetFileTime(from, &made, &read, &written) && SetFileTime(to, &made, &read, &written);
}

}  // namespace

// Windows opens paths with "\" or "/" between components alike; one spelling,
// "\", makes the backup path of a listed "data/x.png" the same string as that
// of its name on disk, "data\x.png", looked at once. A "\\?\" path is taken
// as it is spelt, "/" and all.
std::string native_path(const std::string& path) {
  if (path.compare(0, 4, "\\\\?\\") == 0) return path;
  std::string native = path;
  std::replace(native.begin(), native.end(), '/', '\\');
  return native;
}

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
std::string full_path(const char* path) { return narrow(full_wide(wide(path))); }

// `text` in upper case: Windows compares names without regard to case. L""
// when it cannot be made. Each UTF-16 unit maps to one.
std::wstring upper(const std::wstring& text) {
  std::wstring out(text.size(), L'\0');
  if (!text.empty() &&
      !LCMapStringW(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, text.data(),
                    static_cast<int>(text.size()), &out[0], static_cast<int>(text.size())))
    return L"";
  return out;
}

// The full path spelt as the system compares names.
std::string full_path_upper(const char* path) { return narrow(upper(full_wide(wide(path)))); }

// True when the full path `full` is that of a device ("\\.\CON"): the
// system reads CON, NUL, COM1.png and the like so in every directory.
bool is_device_path(const std::wstring& full) { return full.compare(0, 4, L"\\\\.\\") == 0; }

// The path the system gives the open `file`, in the "\\?\" form: its long
// name in its stored case, the links and junctions on the way followed. L""
// when it cannot tell. One call where it fits in MAX_PATH, as nearly every
// path does; a longer one gets the size it needs from that call.
std::wstring final_of(HANDLE file) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, &final[0], MAX_PATH, 0);
  if (length >= final.size()) {
    final.assign(length, L'\0');
    length = GetFinalPathNameByHandleW(file, &final[0], length, 0);
    if (length >= final.size()) return L"";
  }
  final.resize(length);
  return final;
}

// Opens the file or directory at `path` to be asked about, not read; with
// `itself`, a link at `path` is opened, not what it leads to.
// INVALID_HANDLE_VALUE when it cannot be opened. A device is never opened: a
// serial port may answer an open.
HANDLE open_to_ask(const char* path, bool itself) {
  if (is_device(path)) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide_path(path).c_str(), 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                     nullptr);
}

// What the system keeps of the file or directory at `path` (volume, index,
// number of names) and, with `final`, the path it gives it (final_of) where
// it has several names; false when it cannot be opened or asked. With
// `itself`, a link at `path` is looked at, not what it leads to. Asking for
// the volume is the dearest call here (under Wine, a round trip to its mount
// manager), so the final path, which needs none, is not asked with it.
bool file_information(const char* path, BY_HANDLE_FILE_INFORMATION& info,
                      std::wstring* final = nullptr, bool itself = false) {
  HANDLE file = open_to_ask(path, itself);
  if (file == INVALID_HANDLE_VALUE) return false;
  BOOL known = GetFileInformationByHandle(file, &info);
  if (known && final && info.nNumberOfLinks > 1) *final = final_of(file);
  CloseHandle(file);
  return known != 0;
}

// The volume's serial number and the file's index, which every name of a file
// or directory (hard links, short names, links and junctions on the way)
// shares.
std::string key_of(const BY_HANDLE_FILE_INFORMATION& info) {
  uint64_t index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return "file " + std::to_string(info.dwVolumeSerialNumber) + " " + std::to_string(index);
}

// The state of an open file, of which `info` was asked: an empty key for
// anything but a file on disk.
file_state state_of_asked(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_BASIC_INFO basic;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return {};
  file_state state;
  state.key = key_of(info);
  state.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  state.modified = basic.LastWriteTime.QuadPart;
  state.changed = basic.ChangeTime.QuadPart;
  return state;
}

// The index of the open `file` on its volume, which GetFileInformationByHandle
// gives too, but with the volume's serial number: ntdll's own call asks for
// the index alone. ntdll is in every process, so it is found, not imported.
bool index_of(HANDLE file, uint64_t& index) {
  using query = decltype(&NtQueryInformationFile);
  static const query ask = reinterpret_cast<query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  IO_STATUS_BLOCK status;
  FILE_INTERNAL_INFORMATION internal;
  if (!ask || ask(file, &status, &internal, sizeof internal, FileInternalInformation) < 0)
    return false;
  index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
  return true;
}

// The file_key of a path that cannot be opened: "" for something there that
// cannot be opened or asked, such as a link that leads nowhere; else its
// full path, which takes no look at the disk, so there is nothing to keep.
// A device has its own.
std::string key_of_unopened(const char* path) {
  if (is_device(path)) return "device " + full_path_upper(path);
  if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) return "";
  std::string full = full_path_upper(path);
  return full.empty() ? "" : "path " + full;
}

}  // namespace

bool is_device(const char* path) { return is_device_path(full_wide(wide(path))); }

std::string file_key(const char* path, std::map<std::string, std::string>*) {
  BY_HANDLE_FILE_INFORMATION info;
  return file_information(path, info) ? key_of(info) : key_of_unopened(path);
}

// The rough key leaves the volume's serial number out of the key.
std::string rough_key_of(const std::string& key) {
  if (key.compare(0, 5, "file ") != 0) return key;
  return "index " + key.substr(key.find_last_of(' ') + 1);
}

std::string file_key_and_link(const char* path, bool& link,
                              std::map<std::string, std::string>* known_dirs,
                              const std::unordered_set<std::string>* rough, file_state* state) {
  link = is_link(path);
  if (!rough && !state) return file_key(path, known_dirs);
  HANDLE file = open_to_ask(path, false);
  if (file == INVALID_HANDLE_VALUE) return key_of_unopened(path);
  uint64_t index;
  std::string key;
  if (!state && index_of(file, index)) key = "index " + std::to_string(index);
  BY_HANDLE_FILE_INFORMATION info;
  if (key.empty() || rough->count(key)) {
    bool known = GetFileInformationByHandle(file, &info);
    key = known ? key_of(info) : "";
    if (known && state) *state = state_of_asked(file, info);
  }
  CloseHandle(file);
  return key.empty() ? key_of_unopened(path) : key;
}

std::string final_path(const char* path) { return full_path_upper(path); }

uint64_t physical_memory() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// Large pages on Windows need a privilege users do not have.
// The process's processors within its processor group (of up to 64).
unsigned usable_processors() {
  DWORD_PTR process, system;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  unsigned count = 0;
  for (; process; process &= process - 1) ++count;
  return count;
}

void* allocate_large(size_t size) { return malloc(size); }

uint64_t file_size(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

namespace {

// The path the system gives what is at `path` itself (final_of: a link is
// not followed); L"" when nothing can be opened there.
std::wstring final_wide(const char* path) {
  HANDLE file = open_to_ask(path, true);
  if (file == INVALID_HANDLE_VALUE) return L"";
  std::wstring final = final_of(file);
  CloseHandle(file);
  return final;
}

// `full` below the directory `here`, both full paths of one form, compared as
// the system compares names; L"" when it does not lie there.
std::wstring below(const std::wstring& full, std::wstring here) {
  if (full.empty() || here.empty()) return L"";
  if (here.back() != L'\\') here += L'\\';
  if (full.size() <= here.size() || upper(full.substr(0, here.size())) != upper(here)) return L"";
  return full.substr(here.size());
}

// The name below the current directory (whose final path `known_dirs` keeps)
// of what has the final path `final`; "" where it is not below it.
std::string name_below_here(const std::wstring& final,
                            std::map<std::string, std::string>* known_dirs) {
  std::string here_final;
  if (known_dirs) {
    auto found = known_dirs->try_emplace(".");
    if (found.second) found.first->second = narrow(final_wide("."));
    here_final = found.first->second;
  } else {
    here_final = narrow(final_wide("."));
  }
  return narrow(below(final, wide(here_final)));
}

}  // namespace

// Links are not followed when a file is replaced, so a file's name here is
// that of what is at `path` itself: the name the system gives it (its long
// name, in its stored case) below the path it gives the current directory,
// which `known_dirs` keeps. Where nothing is there, the full path of `path`
// in its own spelling.
std::string name_here(const char* path, const std::string&,
                      std::map<std::string, std::string>* known_dirs) {
  std::wstring final = final_wide(path);
  if (final.empty()) return narrow(below(full_wide(wide(path)), full_wide(L".")));
  return name_below_here(final, known_dirs);
}

// Links are not followed: a replaced file's link is itself replaced here. The
// full path takes no look at the disk, so there is nothing to keep.
// A replacement replaces a link at `path` itself, so the name key is that of
// the link; a hard link's own name is the one it was opened by, which
// final_of gives. A file that is no link gives its name here from the same
// open.
std::string real_path(const char* path, std::map<std::string, std::string>* known_dirs,
                      std::string* key, std::string* name_key, std::string* here,
                      file_state* state) {
  DWORD attributes = attributes_of(path);
  bool link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION info, own;
  std::wstring final;
  HANDLE file = open_to_ask(path, false);
  bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (known && !link && (here || (name_key && info.nNumberOfLinks > 1))) final = final_of(file);
  if (known && state) *state = state_of_asked(file, info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (key) *key = known ? key_of(info) : key_of_unopened(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || is_device(path)) return "";
  if (name_key && (link ? file_information(path, own, &final, true) : known)) {
    const BY_HANDLE_FILE_INFORMATION& named = link ? own : info;
    if (named.nNumberOfLinks <= 1)
      *name_key = key_of(named);
    else if (!final.empty())
      *name_key = "name " + narrow(upper(final));
  }
  if (here)
    *here = link || final.empty() ? name_here(path, "", known_dirs)
                                  : name_below_here(final, known_dirs);
  return full_path_upper(path);
}

std::string name_on_disk(const char* path) {
  std::wstring final = final_wide(path);
  if (final.empty()) final = full_wide(wide(path));
  return narrow(final.substr(final.find_last_of(L"\\/") + 1));
}

bool is_link(const char* path) {
  DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_regular_file(const char* path) { return is_file(attributes_of(path)); }

bool make_dir(const char* path) { return CreateDirectoryW(wide_path(path).c_str(), nullptr) != 0; }

// A name made or moved with write-through is on disk already.
bool flush_dir(const std::string&) { return true; }

// Only an answer that nothing is there counts as absent. Taking a failed look
// (access denied, a network error) for absence would convert a converted file
// again and overwrite its backup copy, the original, with it.
bool path_exists(const char* path) {
  if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) return true;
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

namespace {

// The volume serial number and file index, the size, the last write time and
// the change time of an open file.
file_state state_of_handle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(file, &info) ? state_of_asked(file, info) : file_state{};
}

}  // namespace

file_state state_of(const char* path) {
  HANDLE file = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  file_state state = state_of_handle(file);
  CloseHandle(file);
  return state;
}

// The copy gets the attributes of `from` but read-only: kelvor must be able
// to replace and delete its copies later. It is held open until finish().
staged_copy::staged_copy(const char* from, const char* to, const copied_bytes& seen) : target_(to) {
  DWORD attributes = attributes_of(from);
  if (!is_file(attributes)) return;
  HANDLE in = open_disk_file(from);
  if (in == INVALID_HANDLE_VALUE) return;
  source_ = state_of_handle(in);
  std::string temp;
  HANDLE out = create_temp(target_, temp);
  bool ok = out != INVALID_HANDLE_VALUE && copy_contents(in, out, seen);
  CloseHandle(in);
  if (ok) {
    temp_ = temp;
    open_ = reinterpret_cast<intptr_t>(out);
    attributes_ = attributes & ~FILE_ATTRIBUTE_READONLY;
  } else if (out != INVALID_HANDLE_VALUE) {
    CloseHandle(out);
    DeleteFileW(wide_path(temp.c_str()).c_str());
  }
}

staged_copy::~staged_copy() {
  if (temp_.empty()) return;
  CloseHandle(handle_of(open_));
  remove_temp(temp_);
}

// The state is looked at after the flush, right before the move: a file
// replaced while the copy was flushed is not moved over.
int staged_copy::finish(const file_state* expected) {
  if (temp_.empty()) return 0;
  int ok = FlushFileBuffers(handle_of(open_)) != 0;
  if (!CloseHandle(handle_of(open_))) ok = 0;
  ok = ok && (!expected || state_of(target_.c_str()) == *expected) &&
       move_into_place(temp_, attributes_, target_.c_str(), true);
  if (ok) placed_ = state_of(target_.c_str());
  if (!ok) remove_temp(temp_);
  temp_.clear();
  return ok;
}

int copy_file_whole(const char* from, const char* to, const copied_bytes& seen,
                    const std::function<int()>& keep) {
  staged_copy copy(from, to, seen);
  return copy.written() && (!keep || keep()) && copy.finish();
}

// Without MOVEFILE_REPLACE_EXISTING nothing at `to` is replaced; another
// volume gets a copy and a delete.
int move_file(const char* from, const char* to) {
  return MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                     MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
}

FILE* open_for_append(const char* path) { return _wfopen(wide_path(path).c_str(), L"ab"); }

bool read_whole_file(const char* path, std::string& bytes, file_state* state) {
  HANDLE file = open_disk_file(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (state) *state = state_of_handle(file);
  bytes.clear();
  std::vector<char> buffer(1 << 16);
  DWORD got;
  bool ok;
  while ((ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) &&
         got > 0)
    bytes.append(buffer.data(), got);
  CloseHandle(file);
  return ok;
}

// A link at `to` is replaced, as a replacement replaces it.
std::string copy_place(const char* to) { return to; }

int delete_file(const char* path) { return DeleteFileW(wide_path(path).c_str()) != 0; }

std::string temp_dir_of(const char* target) {
  std::string dir = beside(target, "");
  return dir.empty() ? "." : dir;
}

// A temporary file that a writer holds open cannot be deleted: it is not
// shared for deleting.
void remove_leftovers(const std::string& dir, const std::unordered_set<std::string>& keep) {
  std::string in = dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide_path((in + ".kelvor-*").c_str()).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = narrow(found.cFileName), path = in + name;
    if (is_temp_name(name) && !keep.count(file_key(path.c_str()))) remove_temp(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

replacement::replacement(const char* target) : target_(target) {
  HANDLE file = create_temp(target_, temp_);
  if (file == INVALID_HANDLE_VALUE) return;
  file_ = stream_of(file, _O_WRONLY | _O_BINARY, "wb");
  if (!file_) DeleteFileW(wide_path(temp_.c_str()).c_str());
}

replacement::~replacement() {
  if (!file_) return;
  fclose(file_);
  remove_temp(temp_);
}

namespace {

// Reads the open file from its start through `seen`. Nothing is written to
// it after, so its file pointer may be left where the reading ends.
bool read_back(HANDLE file, const copied_bytes& seen) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> buffer(1 << 16);
  DWORD got;
  bool ok;
  while ((ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) &&
         got > 0)
    seen(buffer.data(), got);
  return ok;
}

}  // namespace

int replacement::commit(const std::function<int()>& before, const file_state* expected,
                        const copied_bytes& seen, file_state* placed) {
  if (!file_) return 0;
  int ok = fflush(file_) == 0 &&
           (!seen || read_back(handle_of(_get_osfhandle(_fileno(file_))), seen)) &&
           FlushFileBuffers(handle_of(_get_osfhandle(_fileno(file_)))) != 0 &&
           (!before || before()) && (!expected || state_of(target_.c_str()) == *expected);
  if (fclose(file_) != 0) ok = 0;
  file_ = nullptr;
  DWORD attributes = attributes_of(target_.c_str());
  ok = ok && is_file(attributes) && move_into_place(temp_, attributes, target_.c_str(), false);
  if (ok && placed) *placed = state_of(target_.c_str());
  if (!ok) remove_temp(temp_);
  return ok;
}

// Windows has no way to start writing a file out without waiting for it:
// the bytes are handed over, and FlushFileBuffers writes them at the commit.
int start_writing_out(FILE* file) { return fflush(file) == 0; }

// A reparse point (a symbolic link, a junction) is no folder of its own.
bool read_folder(const std::string& dir, std::vector<folder_item>& items) {
  std::string in = dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide_path((in + "*").c_str()).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name = narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    DWORD a = found.dwFileAttributes;
    items.push_back(
        {std::move(name), (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

char separator() { return '\\'; }

// Without MOVEFILE_REPLACE_EXISTING the move fails where a file is there.
int write_new_file(const char* path, const std::string& contents) {
  std::string temp;
  HANDLE file = create_temp(path, temp);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD put;
  int ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &put, nullptr) &&
           put == contents.size() && FlushFileBuffers(file);
  if (!CloseHandle(file)) ok = 0;
  ok = ok && MoveFileExW(wide_path(temp.c_str()).c_str(), wide_path(path).c_str(),
                         MOVEFILE_WRITE_THROUGH);
  if (!ok) remove_temp(temp);
  return ok;
}

// Only a file on a disk: a pipe or a device could keep a read waiting.
FILE* open_regular_file(const char* path) {
  return stream_of(open_disk_file(path), _O_RDONLY | _O_BINARY, "rb");
}

// Its bytes as they are: the list's encoding and line ends are read by
// kelvor itself.
FILE* open_list(const char* path) { return open_regular_file(path); }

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

namespace {

std::string in_code_page(UINT code_page, const std::string& bytes) {
  int length =
      MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(length), L'\0');
  if (length > 0)
    MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0],
                        length);
  return narrow(text);
}

bool is_ascii(const std::string& bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// ASCII reads alike in every code page.
std::vector<std::string> readings_of_8bit(const std::string& bytes) {
  if (is_ascii(bytes)) return {bytes};
  std::string ansi = in_code_page(CP_ACP, bytes), oem = in_code_page(CP_OEMCP, bytes);
  if (oem == ansi) return {ansi};
  return {ansi, oem};
}

std::vector<std::string> spellings_of_here() {
  std::string here = full_path(".");
  if (here.empty()) return {};
  return {here};
}

namespace {

// The plain form of a "\\?\" path ("\\?\UNC\" for a share), where the
// system reads the plain form as it is spelt: no "/", "." or "..", no
// trailing dots or spaces, no device name, all of which the "\\?\" form
// takes as they are. Any other path as it is.
std::wstring plain_form(const std::wstring& path) {
  std::wstring plain;
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    plain = L"\\" + path.substr(7);
  else if (path.compare(0, 4, L"\\\\?\\") == 0)
    plain = path.substr(4);
  else
    return path;
  return full_wide(plain) == plain ? plain : path;
}

}  // namespace

// A "\\?\" path is compared in its plain form, which names the same file.
std::string path_below(const std::string& path, const std::string& dir) {
  std::wstring given = plain_form(wide(path)), in = wide(dir);
  std::wstring compared = upper(given), prefix = upper(in);
  for (std::wstring* s : {&compared, &prefix})
    for (wchar_t& c : *s) c = c == L'/' ? L'\\' : c;
  if (prefix.empty() || compared.compare(0, prefix.size(), prefix) != 0) return "";
  size_t at = prefix.size();
  if (prefix.back() != L'\\' && (at == compared.size() || compared[at] != L'\\')) return "";
  at = compared.find_first_not_of(L'\\', at);
  return at == std::wstring::npos ? "" : narrow(given.substr(at));
}

namespace {

HANDLE console_of(FILE* stream) { return handle_of(_get_osfhandle(_fileno(stream))); }

// A place on the console as one number: the row above, the column below.
long long place_of(COORD at) { return static_cast<long long>(at.Y) << 16 | at.X; }

COORD coord_of(long long place) {
  COORD at;
  at.X = static_cast<SHORT>(place & 0xFFFF);
  at.Y = static_cast<SHORT>(place >> 16);
  return at;
}

}  // namespace

// The stream's own buffer is flushed first, so that the texts keep their
// order. A name written with the console's own call takes as many cells as
// the console gives its characters (two for many of East Asia's), which
// only the console knows: it tells where the name started.
long long show_on_terminal(FILE* stream, const std::string& name, const std::string& bytes) {
  HANDLE console = console_of(stream);
  DWORD mode;
  if (!GetConsoleMode(console, &mode)) {
    fputs(bytes.c_str(), stream);
    fflush(stream);
    return -1;
  }
  fflush(stream);
  CONSOLE_SCREEN_BUFFER_INFO info;
  long long start =
      GetConsoleScreenBufferInfo(console, &info) ? place_of(info.dwCursorPosition) : -1;
  std::wstring text = wide(name);
  for (size_t at = 0; at < text.size();) {
    DWORD written;
    if (!WriteConsoleW(console, text.data() + at, static_cast<DWORD>(text.size() - at), &written,
                       nullptr) ||
        written == 0)
      break;
    at += written;
  }
  return start;
}

void erase_from(FILE* stream, long long start) {
  HANDLE console = console_of(stream);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (start < 0 || !GetConsoleScreenBufferInfo(console, &info)) return;
  COORD from = coord_of(start), now = info.dwCursorPosition;
  long long cells = (static_cast<long long>(now.Y) - from.Y) * info.dwSize.X + now.X - from.X;
  DWORD blanked;
  if (cells > 0)
    FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(cells), from, &blanked);
  SetConsoleCursorPosition(console, from);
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

void discard_typed(FILE* stream) {
  FlushConsoleInputBuffer(handle_of(_get_osfhandle(_fileno(stream))));
}

// The console's own events: a key that types no character (Shift, say)
// waits for the next, and Ctrl+C, which the console handles, still ends
// kelvor.
int read_key(FILE* stream) {
  HANDLE console = handle_of(_get_osfhandle(_fileno(stream)));
  for (;;) {
    INPUT_RECORD event;
    DWORD n;
    if (!ReadConsoleInputW(console, &event, 1, &n) || n != 1) return -1;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    if (event.EventType == KEY_EVENT && key.bKeyDown && key.uChar.UnicodeChar)
      return key.uChar.UnicodeChar;
  }
}
