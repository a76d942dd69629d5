// The record of what kelvor wrote, in backup/.kelvor/record: for each file it
// converted, the state and digest of the file it wrote and of its backup
// copy. A cache of what the files say, never the only truth: a line counts
// only while both files are still in the state it gives, and a record that
// is missing, cut or damaged leaves the contents to decide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "../platform/platform.h"

/// A digest of a file's bytes: its size and two checksums (CRC-32 and
/// Adler-32), enough to tell a file from a damaged or another one.
struct digest {
  uint64_t size = 0;
  uint32_t crc = 0, adler = 1;

  void add(const char* data, size_t n);
  std::string text() const;
};

/// The digest of `bytes`, as text.
std::string digest_of(const std::string& bytes);

/// The digest of the regular file at `path`, in `text`, and its state as it
/// was opened (a change while it is read shows in its times at the next
/// look); false when it cannot be read whole.
bool digest_file(const char* path, std::string& text, file_state& state);

/// What kelvor wrote for one entry: the converted file and its backup copy.
struct written_pair {
  file_state file, copy;
  std::string file_digest, copy_digest;
};

/// The folder of kelvor's own bookkeeping in the backup tree.
extern const char* const bookkeeping_dir;

/// True when the backup path `backup` (native, under "backup") lies inside
/// bookkeeping_dir, spelt in any case: no backup copy is ever kept there.
bool is_bookkeeping(const std::string& backup);

/// The lines of the record, by the backup copy's path, and the appends of
/// this run.
class written_record {
 public:
  /// Reads the record (nothing when there is none); when `writable`, this
  /// run adds lines to it.
  written_record(bool writable);

  /// True when the record holds no line.
  bool empty() const { return lines_.empty(); }
  /// The last line for the backup copy at `backup`; null for none.
  const written_pair* find(const std::string& backup) const;
  /// The backup path of a line whose converted file has `file_digest`, where
  /// that file is `size` bytes; "" for none. Looks at no file when no line
  /// has a file of that size.
  std::string find_written(uint64_t size, const std::function<std::string()>& file_digest) const;

  /// Appends a line for the backup copy at `backup`, unflushed (the lines are
  /// written a buffer at a time, the last when the record is destroyed): a
  /// line lost or cut in a crash is a cache entry lost. A failed write (a
  /// full disk, a read-only folder) is fine: the contents decide at the next
  /// run.
  void add(const std::string& backup, const written_pair& pair);

 private:
  void rewrite();

  std::unordered_map<std::string, written_pair> lines_;
  std::unordered_map<std::string, std::string> by_digest_;  // converted file -> backup path
  std::unordered_set<uint64_t> sizes_;                      // of the converted files
  bool writable_;
  std::unique_ptr<FILE, int (*)(FILE*)> appends_{nullptr, fclose};
  std::mutex lock_;  // guards the appends and, during the run, writable_
};
