// One entry of the list: convert or restore its file, and what that writes to
// the console, kept so that it can be shown once the entries before it are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../recolour/recolour.h"
#include "backup.h"
#include "record.h"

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
  converted_anew,     // changed since it was converted: converted again, the old copy kept
  kept_changed,       // changed since it was converted: left as it is, the old copy kept
};

/// Where an entry stands.
enum class standing {
  converted,     // its file is what kelvor wrote from its backup copy
  to_convert,    // no backup copy, or the file is still its backup copy
  changed,       // the file is neither: something else wrote it since it was converted
  copy_damaged,  // the file is kelvor's, but its backup copy is not what kelvor made
  missing,       // a backup copy, and no file
  refused,       // the entry's backup path may not be used (see backup_record)
};

/// The files of an entry that are written whole and wait to be flushed and
/// put in place, in the order that keeps the original on disk.
struct written_files;

/// What treat_entry did: the console text and the outcome; or, with
/// `written`, the console text so far and what is left to do (finish_entry).
struct treated_entry {
  std::vector<console_piece> pieces;
  outcome result = outcome::none;
  std::shared_ptr<written_files> written{};
};

/// What treating an entry is to do, as found on disk just before it is done.
struct entry_job {
  const std::string* copy = nullptr;  // the backup copy found (one of the record's paths)
  bool convert = false;  // the file is to be converted: it has no backup copy, or is still it
  standing found = standing::to_convert;
  file_state file;        // the file's state when it was looked at
  bool learned = false;   // converted, as its contents showed: the record is to learn it
  std::string elsewhere;  // the backup copy of a converted file at another entry's path
};

/// Looks at what treating the entry, whose backup copy is where `backup`
/// says, is to do, from the record `written` and the files. `looked` is the
/// file's state as the list's look found it earlier in the run (an empty key
/// for none).
entry_job look_at_entry(const std::string& entry, const backup_record& backup,
                        const written_record& written, bool restore_mode, const file_state& looked);

/// Where the entry stands, as look_at_entry finds it in restore mode: it
/// reads and writes nothing but the files' contents and states (for a report
/// of every entry's standing; `written` made with written_record(false),
/// which never rewrites the record).
standing standing_of(const std::string& entry, const backup_record& backup,
                     const written_record& written);

/// The memory converting the entry as `job` says holds at once to compress
/// its image data whole (png_whole_need); 0 when little (a bitmap, or no
/// conversion at all).
uint64_t memory_need(const std::string& entry, const entry_job& job);

/// What the converter of an entry may use: the memory to compress its image
/// data whole in (it is, when that needs at most `whole_limit` bytes), the
/// runner of the tasks of a large image, the buffers a large image may take
/// over from the one before, and whether its backup copy is worth a task.
struct image_means {
  uint64_t whole_limit;
  parallel_runner runner = nullptr;
  image_buffers* buffers = nullptr;  // the worker's, kept from one image to the next
  bool copy_beside = false;  // a new backup copy is made beside the conversion, as a task too
};

/// Converts (or, in restore mode, restores) one entry, whose backup copy is
/// where `backup` says, as `job` (from look_at_entry) found it, with `means`,
/// and returns what it writes to the console after the entry's name and what
/// became of it. A failed allocation fails the entry alone.
/// Nothing is flushed or put in place yet where the result has `written`:
/// finish_entry does that, on any thread, and no later entry that shares a
/// file with this one may be looked at before it has.
/// What kelvor writes is added to `written`.
treated_entry treat_entry(const std::string& entry, const backup_record& backup, bool restore_mode,
                          const entry_job& job, const image_means& means, written_record& written);

/// Runs a step on another thread, beside the one that calls it.
using run_beside = std::function<void(std::function<void()>)>;

/// Flushes the files that treat_entry left `written` and puts them in place:
/// a file is replaced only once its backup copy is on disk, and a backup copy
/// is deleted only once the file put back from it is. A new backup copy is
/// flushed and put in place by a step run `beside`, while the new image is
/// flushed. Adds what that writes to the console and the outcome to
/// `treated`.
void finish_entry(treated_entry& treated, const run_beside& beside);

/// Removes the temporary files that a stopped run left where this run writes
/// its own: beside the regular files it converts and their backup copies
/// (`backups`), or beside the files it restores. A listed file or a backup
/// copy stays, whatever its name. Only before any entry is treated. Up to
/// `jobs` threads look at the disk.
void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<backup_record>& backups, const listed_files& listed,
                         bool restore_mode, unsigned jobs);
