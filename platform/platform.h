// The few file-system calls kelvor makes, behind one interface so that each
// operating system has a small source file of its own (posix.cpp, win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

/// Turns a path as written in the list (with "\" or "/" between components)
/// into one the operating system opens.
std::string native_path(const std::string& path);

/// True when `path` starts at a root of its own (absolute, or a drive or share
/// on Windows) rather than at the current directory.
bool is_rooted(const std::string& path);

/// What tells the file at `path` from every other: the same for all paths that
/// name it (other spellings, hard and symbolic links) while it exists; for a
/// path where nothing exists, its full path with the links of its directories
/// followed, spelt as the system compares names. "" when that cannot be told
/// (a symbolic link that leads nowhere: what it names may yet be made).
/// With `known_dirs`, what was found of directories is kept there for the next
/// calls: for many paths looked up while nothing changes on disk.
std::string file_key(const char* path, std::map<std::string, std::string>* known_dirs = nullptr);

/// The full path of the file at `path`, the same for every spelling of it and,
/// where replacing a file follows symbolic links, for the links that lead to
/// it (hard links keep paths of their own); "" when nothing is there.
std::string real_path(const char* path);

/// The size in bytes of the file at `path`; 0 when there is none.
uint64_t file_size(const char* path);

/// Creates one directory; an existing one, or any failure, is silently fine.
void make_dir(const char* path);

/// True when a file or a directory exists at `path`, or when that cannot be
/// told (the look failed for another reason than there being nothing).
bool path_exists(const char* path);

/// Copies the whole of `from` onto `to`, replacing it. The copy is written
/// under a temporary name beside `to`, flushed to disk and renamed into place,
/// so `to` holds either its old contents or the whole copy, never a part.
/// Creates no directories. Returns 1 on success, 0 on failure.
int copy_file_whole(const char* from, const char* to);

/// When other names (hard links) share the file at `path`, puts a copy of it in
/// its place (as copy_file_whole does), so that an edit in place changes this
/// name's contents alone. Returns 1 when the file now has no other name.
int unshare_file(const char* path);

/// Deletes a file; returns 1 on success.
int delete_file(const char* path);

/// Removes a temporary file that a killed run may have left beside `target`.
void remove_leftover(const char* target);

/// A new version of a file, written beside it and put in its place only by
/// commit(); until then, and if anything fails, the file stays as it was.
/// A symbolic link is followed: the file it points to is replaced.
class replacement {
 public:
  explicit replacement(const char* target);
  ~replacement();
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  /// The stream to write the new contents to; null when it could not be made.
  FILE* stream() const { return file_; }
  /// Flushes the new contents to disk, gives them the permission bits of the
  /// old file and moves them into its place. Returns 1 on success.
  int commit();

 private:
  std::string target_;
  std::string temp_;
  FILE* file_ = nullptr;
};

/// A read/write mapping of a whole existing file; what is written through
/// data() reaches the file. An empty file cannot be mapped, nor one whose
/// every block cannot be given its room on disk (a sparse file on a full disk).
class file_mapping {
 public:
  explicit file_mapping(const char* path);
  ~file_mapping();
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;

  /// Null when the file could not be opened or mapped.
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  intptr_t file_ = -1;
  [[maybe_unused]] intptr_t map_ = -1;  // the mapping object, where the system has one
};

/// Opens an existing regular file for reading in binary mode, never waiting on
/// it: anything else (a FIFO, a device, a directory) is refused rather than
/// opened. Null when it cannot be opened or is not a regular file.
FILE* open_regular_file(const char* path);

/// Opens the list file for reading; null when it cannot be opened.
FILE* open_list(const char* path);

/// Reads the next piece of the list as a text-mode fgets with a 260-byte
/// buffer would: CR LF reads as one newline, a Ctrl-Z byte ends the file, and
/// a piece is one line with its newline, or at most 259 bytes of a longer one.
/// Returns false at the end of the list.
bool read_list_piece(FILE* list, std::string& piece);
