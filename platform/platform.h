// The few file-system calls kelvor makes, behind one interface so that each
// operating system has a small source file of its own (posix.cpp, win32.cpp).
// A path is a byte string in the program's own encoding: UTF-8 on Windows,
// turned into UTF-16 for the system's wide calls (with the lone surrogates
// that a Windows name may hold kept as utf8_of keeps them); elsewhere the
// bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

/// A key that every path of the file whose file_key is `key` shares, as that
/// key, but that other files may share too: on Windows the file's index
/// without its volume, whose serial number is dear to ask (under Wine, a round
/// trip to another process); elsewhere `key` itself. A file whose rough key
/// is none of some files' rough keys is none of those files.
std::string rough_key_of(const std::string& key);

/// file_key, and in `link` whether `path` itself is a symbolic link (see
/// is_link), from one look where the system can. With `rough` (rough_key_of
/// some files' keys), where what is at `path` has a rough key not in it, that
/// rough key may come in place of its file_key: it tells it from each of
/// those files, and from every other whose rough key differs, in fewer calls.
/// With `state`, the full file_key always, and the state_of what is at `path`
/// where the same look tells it; an empty key where it does not.
std::string file_key_and_link(const char* path, bool& link,
                              std::map<std::string, std::string>* known_dirs = nullptr,
                              const std::unordered_set<std::string>* rough = nullptr,
                              struct file_state* state = nullptr);

/// The full path of the file at `path`, the same for every spelling of it and,
/// where replacing a file follows symbolic links, for the links that lead to
/// it (hard links keep paths of their own); "" when nothing is there. Where it
/// is not "", it is also the file's final_path. With `known_dirs`, as for
/// file_key (the same map serves both), directories are looked up once. With
/// `key`, the file's file_key is put there as well, from the same look where
/// it can be. With `name_key`, what tells this file, as replacing `path`
/// replaces it, from every other: the same for every name that leads to its
/// one entry in a folder (other spellings, short names, symbolic links and
/// junctions on the way, bind mounts), its file_key with its folder's key and
/// name added where it has several hard links, each of which a replacement
/// parts from the others; "" when nothing is there. With `here`, where the
/// result is not "", its name_here as well, from the same look where it can
/// be. With `state`, the file's state_of where the same look tells it; an
/// empty key where it does not (state_of then tells).
std::string real_path(const char* path, std::map<std::string, std::string>* known_dirs = nullptr,
                      std::string* key = nullptr, std::string* name_key = nullptr,
                      std::string* here = nullptr, struct file_state* state = nullptr);

/// The full path that opening `path` reaches: symbolic links followed as far
/// as they lead (to nothing yet, too), "." and ".." taken out, spelt as the
/// system compares names (on Windows, links are not followed). "" when it
/// cannot be made.
std::string final_path(const char* path);

/// The path, relative to the current directory, of the file that replacing
/// `path` replaces (or makes): its real path where replacing follows symbolic
/// links (`real`, which real_path gave for it, or final_path where nothing is
/// there yet), the full path of `path` itself elsewhere. "" when that lies
/// outside the current directory. With `known_dirs`, as for real_path.
std::string name_here(const char* path, const std::string& real,
                      std::map<std::string, std::string>* known_dirs = nullptr);

/// The name (the last component, no folders) of what is at `path` as the file
/// system spells it: on Windows the long name in its stored case, without the
/// trailing dots and spaces that Windows takes off a name (a link itself,
/// not what it leads to); where nothing is there, or elsewhere, the last
/// component of `path` as the system reads it.
std::string name_on_disk(const char* path);

/// True when `path` names a device rather than a file: on Windows, a reserved
/// name (CON, NUL, COM1.png and the like) in any folder, which opens the
/// device wherever it stands. Never elsewhere, where a device is a file of
/// its own folder.
bool is_device(const char* path);

/// True when `path` itself is a symbolic link (on Windows, a link or a
/// junction), wherever it leads.
bool is_link(const char* path);

/// The machine's physical memory in bytes; 0 when it cannot be told.
uint64_t physical_memory();

/// How many processors this process may run on (its affinity mask, as
/// `taskset` or `start /affinity` set it); 0 when that cannot be told.
unsigned usable_processors();

/// `size` bytes from malloc (free them with free), or null. For a buffer of many
/// megabytes the system is asked for large pages where it has them: filling
/// hundreds of megabytes a small page at a time costs a fault for each.
void* allocate_large(size_t size);

/// The size in bytes of the file at `path`; 0 when there is none.
uint64_t file_size(const char* path);

/// True when `path` leads to a regular file (not a directory, FIFO or device).
bool is_regular_file(const char* path);

/// Creates one directory; true when it was made (an existing one, or any
/// failure, is silently fine). Its name is durable in its parent once
/// flush_dir has flushed that.
bool make_dir(const char* path);

/// Makes the names made in the directory `dir` or renamed into it durable,
/// where the system needs a directory flushed for that (POSIX). False when
/// the flush failed: those names may not be on disk.
bool flush_dir(const std::string& dir);

/// True when a file or a directory exists at `path`, or when that cannot be
/// told (the look failed for another reason than there being nothing).
bool path_exists(const char* path);

/// What tells whether a file is still the one looked at before: its
/// identity (file_key), size, and modification and change times (on Windows,
/// the last write and the change time). Another file put in its place, or
/// its bytes written anew, give another state, whatever times were set on it.
struct file_state {
  std::string key;  // "" when no regular file is there
  uint64_t size = 0;
  int64_t modified = 0, changed = 0;  // in the system's own units

  bool operator==(const file_state& other) const {
    return key == other.key && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
  bool operator!=(const file_state& other) const { return !(*this == other); }
};

/// The state of the regular file at `path` (links followed); an empty key
/// for anything else.
file_state state_of(const char* path);

/// The bytes of a copy, shown to the caller as they are copied (no second
/// read of them is needed to check them).
using copied_bytes = std::function<void(const char* data, size_t size)>;

/// Copies the whole of `from` onto `to`, replacing it (where replacing a file
/// follows symbolic links, as for a replacement, the file a link at `to`
/// leads to). The copy is written under a temporary name beside it, flushed
/// to disk and renamed into place, so it holds either its old contents or
/// the whole copy, never a part. Only a regular file is copied, and opening
/// it never waits (on a FIFO, say). Creates no directories. Each block read
/// goes to `seen`; once all is written, a `keep` that gives 0 leaves `to` as
/// it was. Returns 1 on success, 0 on failure.
int copy_file_whole(const char* from, const char* to, const copied_bytes& seen = nullptr,
                    const std::function<int()>& keep = nullptr);

/// Moves the file `from` to `to`, where nothing may be yet (nothing there is
/// ever replaced), durably; a copy and a delete where a rename cannot reach
/// (another disk). Returns 1 on success; on failure `from` is where it was.
int move_file(const char* from, const char* to);

/// Opens the file at `path` (made when missing, never through a symbolic
/// link) for appending in binary mode; null on failure.
FILE* open_for_append(const char* path);

/// The whole of the regular file at `path`, and with `state` its state as it
/// was opened; false when it cannot be read.
bool read_whole_file(const char* path, std::string& bytes, file_state* state = nullptr);

/// The path that a copy onto `to` (copy_file_whole) replaces: the file that a
/// symbolic link at `to` leads to, where replacing a file follows links;
/// `to` itself elsewhere. A staged_copy onto it is copy_file_whole in steps.
std::string copy_place(const char* to);

/// A copy of a regular file made in two steps, so that the system writes it to
/// disk while the caller works on: the constructor writes the whole copy under
/// a temporary name beside `to` and starts writing it out; finish() flushes it
/// and renames it into place, durably. `to` holds its old contents until then
/// (or for good, when the copy is never finished: the temporary file is
/// removed). Opening `from` never waits. copy_file_whole, in steps, but the
/// copy is a new file at `to` itself: a symbolic link there is replaced,
/// never written through. `seen` gets each block as it is read, and
/// `from_state` is the state of the file the copy was read from.
class staged_copy {
 public:
  staged_copy(const char* from, const char* to, const copied_bytes& seen = nullptr);
  ~staged_copy();
  staged_copy(const staged_copy&) = delete;
  staged_copy& operator=(const staged_copy&) = delete;

  /// True when the whole copy is written and waits to be finished.
  bool written() const { return !temp_.empty(); }
  /// Flushes the copy and moves it into place. Returns 1 on success. With
  /// `expected`, the file at `to` is replaced only while it is in that state,
  /// as replacement::commit checks it. A copy that was moved, but whose move
  /// could not be made durable, returns 0 with placed() set.
  int finish(const file_state* expected = nullptr);
  /// The state of the file the copy was read from, as the copy began.
  const file_state& source() const { return source_; }
  /// The copy's state once finish() put it in place; no key when it did not.
  const file_state& placed() const { return placed_; }

 private:
  file_state source_, placed_;
  std::string target_;
  std::string temp_;
  intptr_t open_ = -1;            // the copy, kept open to be flushed (POSIX)
  unsigned long attributes_ = 0;  // the original's permission bits, or attributes
};

/// Deletes a file; returns 1 on success.
int delete_file(const char* path);

/// A fresh name for a temporary file: ".kelvor-" and eight hexadecimal digits,
/// a different number at each call.
std::string next_temp_name();

/// True when `name` (a name without directories) is of the form that
/// next_temp_name gives, and so one of kelvor's temporary files.
bool is_temp_name(const std::string& name);

/// The directory in which copies onto `target` and replacements of it write
/// their temporary files: its own, once symbolic links to it are followed.
std::string temp_dir_of(const char* target);

/// Removes the temporary files that a stopped run left in `dir`: the regular
/// files whose names is_temp_name accepts, and nothing else. A file whose
/// file_key is in `keep` stays, and so does one that a process (another run
/// beside this one) is still writing: each writer holds its temporary file
/// open, and locked where the system locks files, until it is renamed.
void remove_leftovers(const std::string& dir, const std::unordered_set<std::string>& keep);

/// A new version of a file, written to a temporary file beside it (with a name
/// from next_temp_name) and put in its place only by commit(); until then, and
/// if anything fails, the file stays as it was and the temporary file is
/// removed. A symbolic link is followed: the file it points to is replaced.
class replacement {
 public:
  explicit replacement(const char* target);
  ~replacement();
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;
  /// Takes the new version over, to be committed later (on another thread,
  /// too); the one moved from holds nothing.
  replacement(replacement&& other) noexcept
      : target_(std::move(other.target_)),
        temp_(std::move(other.temp_)),
        file_(std::exchange(other.file_, nullptr)) {}

  /// The stream to write the new contents to; null when it could not be made.
  FILE* stream() const { return file_; }
  /// Gives the new contents the permission bits of the old file, flushes them
  /// to disk and moves them into its place. Returns 1 on success. The move
  /// itself is not flushed: a power cut may undo it and leave the old file,
  /// whole, so a caller keeps what it needs of the old file on disk first:
  /// in `before`, if it likes, which is called once the new contents are on
  /// disk and before the move, and whose 0 leaves the old file in place.
  /// With `expected`, the old file is replaced only while it is in that
  /// state, checked after everything else, right before the move, and where
  /// the system can, by the move itself: an exchange of the two files, undone
  /// when what came out is not the file expected (another took its place).
  /// `seen` gets the new contents, read back once they are written, and
  /// `placed` the new file's state once it is in place. Any thread may commit
  /// it, once.
  int commit(const std::function<int()>& before = nullptr, const file_state* expected = nullptr,
             const copied_bytes& seen = nullptr, file_state* placed = nullptr);

 private:
  std::string target_;
  std::string temp_;
  FILE* file_ = nullptr;
};

/// Hands what has been written to `file` (a new file's stream) to the system
/// and, where it can (POSIX), has the disk start writing it out without
/// waiting for that: the flush that makes the file durable later finds less
/// left to do. Returns 1, or 0 when the stream's buffer could not be handed
/// over (a full disk).
int start_writing_out(FILE* file);

/// One name in a folder, as read_folder finds it.
struct folder_item {
  std::string name;     ///< in the program's own encoding (on POSIX, its bytes)
  bool folder = false;  ///< a directory itself: not a link to one, nor a junction
};

/// The names in the folder `dir` ("." and ".." left out), in no order. False
/// when the folder cannot be read.
bool read_folder(const std::string& dir, std::vector<folder_item>& items);

/// The separator a person of this system writes between the names of a path:
/// "\" on Windows, "/" elsewhere.
char separator();

/// Writes `contents` to a new file at `path`, whole or not at all: under a
/// temporary name beside it, flushed to disk, and moved to `path` only where
/// nothing is there (a file that is there stays as it was). Returns 1 on
/// success, 0 on failure.
int write_new_file(const char* path, const std::string& contents);

/// Opens an existing regular file for reading in binary mode, never waiting on
/// it: anything else (a FIFO, a device, a directory) is refused rather than
/// opened. Null when it cannot be opened or is not a regular file.
FILE* open_regular_file(const char* path);

/// Opens the list file for reading, never waiting on it; null when it cannot
/// be opened or is not a regular file (a directory, a FIFO).
FILE* open_list(const char* path);

/// The lock that keeps kelvor runs in one folder from running at once, held
/// from the constructor, which waits for it, to the destructor. What is
/// locked is something that saving a new list cannot replace: the folder
/// itself (where it cannot be opened, the list, taken again as long as a new
/// one has been saved in its place), or, where the system lets no open file
/// be replaced, the list. `list` is the list opened from `path`; when `path`
/// names another file by the time the lock is held, `list` is closed and that
/// file opened in its place. Where the file system keeps no locks, the run
/// goes on without one.
class run_lock {
 public:
  run_lock(FILE*& list, const char* path);
  ~run_lock();
  run_lock(const run_lock&) = delete;
  run_lock& operator=(const run_lock&) = delete;

 private:
  intptr_t folder_ = -1;  // the locked folder, held open (POSIX)
};

/// The names, in the program's own encoding, that `bytes` (an entry of a
/// list of 8-bit text that is not UTF-8) may spell, the likeliest first. On
/// Windows, its reading in the ANSI code page, as the system's ANSI calls
/// read a name, and, where it differs, in the OEM code page, the one cmd
/// writes redirected output in; elsewhere, the bytes as they are.
std::vector<std::string> readings_of_8bit(const std::string& bytes);

/// The full paths of the current directory that an absolute entry may start
/// with: its real path (on Windows, its full path, which real_path gives for
/// it too) and, on POSIX, $PWD where it names this directory by another
/// path: the one the shell shows, through the links it went through.
std::vector<std::string> spellings_of_here();

/// The rest of `path` after `dir` (a full path) and the separators that
/// follow it, as `path` spells it, when `path` starts with `dir` and a
/// separator (or `dir` ends in one) as the system compares names (Windows:
/// without regard to case, "/" and "\" alike); "" otherwise.
std::string path_below(const std::string& path, const std::string& dir);

/// Writes a name to `stream`, a terminal, and flushes it. On a Windows
/// console, `name` (in the program's own encoding) goes as UTF-16, so that a
/// name in any script shows as written, and the result is where it starts on
/// the console, for erase_from; elsewhere `bytes` go as they are, and the
/// result is -1.
long long show_on_terminal(FILE* stream, const std::string& name, const std::string& bytes);

/// Blanks the cells of `stream`'s Windows console written since `start`
/// (from show_on_terminal), across lines too, and puts the cursor back there.
void erase_from(FILE* stream, long long start);

/// UTF-8 of the UTF-16 `units`. A lone surrogate (half a pair, which a name
/// on Windows may hold) is kept as the three bytes its code point would take
/// with `keep_lone`, so that utf16_of gives it back, and is U+FFFD without.
std::string utf8_of(const std::u16string& units, bool keep_lone);

/// UTF-16 of `text`: UTF-8, with lone surrogates as utf8_of keeps them. A
/// byte that starts no sequence becomes U+FFFD.
std::u16string utf16_of(const std::string& text);

/// True when `text` is UTF-8 by the standard's rules: no overlong forms, no
/// surrogates, nothing beyond U+10FFFF, no sequence cut short.
bool is_utf8(const std::string& text);

/// True when `stream` is a terminal (a console on Windows), not a file, a
/// pipe or a device.
bool is_terminal(FILE* stream);

/// How many processes share this process's console window, this one among
/// them: 1 when the window opened for it alone, as Windows opens one for a
/// console program started by a double-click. 0 where there is no console
/// window, or no such count (POSIX).
unsigned processes_on_console();

/// Discards what was typed at `stream`, a terminal (a console on Windows),
/// and not read yet: keys typed before a question are no answer to it.
void discard_typed(FILE* stream);

/// Waits for one key typed at `stream`, a terminal (a console on Windows),
/// without waiting for Enter or echoing it; the character it types (a byte;
/// on Windows a UTF-16 unit), or -1 at the end of input or when nothing can
/// be read.
int read_key(FILE* stream);
