// One entry of the list: convert or restore its file, and what that writes to
// the console, kept so that it can be shown once the entries before it are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup.h"

/// Console text in the order it is written: to standard output, or to
/// standard error (libpng's error line).
struct console_piece {
  bool to_stderr;
  std::string text;
};

/// True when `name` ends in `suffix` (lower case), its ASCII letters in any
/// case: ".png" picks the PNG converter.
bool ends_in_any_case(const std::string& name, const char* suffix);

/// What became of an entry, for the count at the end of a run.
enum class outcome {
  none,               // nothing done: a blank line, or no backup copy to put back
  converted,          // converted now, with its backup copy
  already_converted,  // skipped: it has a backup copy
  put_back,           // its backup copy is back in its place
  failed,             // its messages say what went wrong
};

/// What treat_entry did: the console text and the outcome.
struct treated_entry {
  std::vector<console_piece> pieces;
  outcome result;
};

/// What treating an entry is to do, as found on disk just before it is done.
struct entry_job {
  const std::string* copy = nullptr;  // the backup copy found (one of the record's paths)
  bool convert = false;  // the file is to be converted: it has no backup copy, or is still it
};

/// Looks at what treating the entry, whose backup copy is where `backup`
/// says, is to do.
entry_job look_at_entry(const std::string& entry, const backup_record& backup, bool restore_mode);

/// The memory converting the entry as `job` says holds at once to compress
/// its image data whole (png_whole_need); 0 when little (a bitmap, or no
/// conversion at all).
uint64_t memory_need(const std::string& entry, const entry_job& job);

/// Converts (or, in restore mode, restores) one entry, whose backup copy is
/// where `backup` says, as `job` (from look_at_entry) found it, and returns
/// what it writes to the console after the entry's name and what became of
/// it. Its image data is compressed whole when that needs at most
/// `whole_limit` bytes of memory. A failed allocation fails the entry alone.
treated_entry treat_entry(const std::string& entry, const backup_record& backup, bool restore_mode,
                          const entry_job& job, uint64_t whole_limit);

/// Removes the temporary files that a stopped run left where this run writes
/// its own: beside the regular files it converts and their backup copies
/// (`backups`), or beside the files it restores. A listed file or a backup
/// copy stays, whatever its name. Only before any entry is treated. Up to
/// `jobs` threads look at the disk.
void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<backup_record>& backups, const listed_files& listed,
                         bool restore_mode, unsigned jobs);
