// The backup tree: a mirror of the data tree under "backup" that holds the
// original of every converted file; a file's backup copy marks it converted.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "../platform/platform.h"

/// What the list names, as found on disk before anything is changed.
struct listed_files {
  std::string backup_root;                 // the full path "backup" leads to
  std::vector<std::string> reals;          // each entry's real_path ("" when nothing is there)
  std::vector<std::string> keys;           // each entry's file_key, where something is there
  std::vector<std::string> names;          // each entry's name key (see real_path)
  std::vector<std::string> heres;          // each entry's name_here, where something is there
  std::vector<file_state> states;          // each entry's state, where that look told it
  std::unordered_set<std::string> files;   // file_key of each listed file outside the backup tree
  std::unordered_set<std::string> places;  // file_key of each listed file, and of every folder
                                           // that holds one, however deep
  // file_key of every folder that holds one of `files`, however deep.
  std::unordered_set<std::string> holders;
  std::unordered_set<std::string> rough;  // rough_key_of each of `places`
};

/// Looks at the files the entries name, with up to `jobs` threads.
listed_files look_at_listed(const std::vector<std::string>& entries, unsigned jobs);

/// Creates the fixed directories of the backup tree, parents first; none in
/// a folder that holds a listed file (reached by a symbolic link, a bind
/// mount or a junction), where it would be made among the files it is to
/// keep.
void make_backup_tree(const listed_files& listed);

/// Makes the directories of the backup path `backup` that are not there yet,
/// parents first: those of an entry in a directory that the fixed tree lacks.
/// False when a directory made could not be flushed into its parent: a copy
/// made in it would not be safely on disk.
bool make_backup_dirs(const std::string& backup);

/// True when each directory of the backup path `backup` that this run made
/// (the fixed tree, or make_backup_dirs for any entry) is on disk, once the
/// flushes in flight for them have returned: a copy counts only then.
bool backup_dirs_on_disk(const std::string& backup);

/// The native path of the backup copy of `entry`, or "" when the entry has no
/// place in the backup tree (it is rooted or climbs out with "..").
std::string backup_path(const std::string& entry);

/// The path that the backup path `backup` (as backup_path gives it) is the
/// backup copy of: what follows "backup\".
std::string backed_up_path(const std::string& backup);

/// Where an entry's backup copy is.
struct backup_record {
  /// Every path at which a backup copy counts as the file's, the place for a
  /// new one first; none when the entry has no place in the backup tree.
  std::vector<std::string> paths;
  /// What tells the file at each of `paths` from the others, as found when
  /// the records were made: its file_key, or its rough key (rough_key_of)
  /// where that is no listed file's or folder's. Two paths of one file have
  /// the same; other files may share a rough key (waiting for each other,
  /// where one is to wait for the other).
  std::vector<std::string> keys;
  /// With states (backup_records), the state of the file at each of `paths`
  /// as found then: an empty key where none is there, or the look did not
  /// tell it.
  std::vector<file_state> states;
  /// One of `paths` is a symbolic link, or is (by a link of any kind, or a
  /// mount) a listed file or a folder that holds one, or lies in such a
  /// folder; or the file is found at another entry's backup path. What is
  /// found there may be the file itself, so the entry is neither converted
  /// nor restored.
  bool refused = false;
  /// The entry names a device (CON, NUL on Windows), never a file to back up,
  /// convert or restore; it has no paths.
  bool device = false;

  const std::string& place() const;
};

/// The backup record of each entry. The entries that name one file (as the
/// system tells files apart: other spellings, short names, symbolic links,
/// junctions, bind mounts) share one: a new backup copy goes to the
/// backup path of the file's own name, links followed, when that lies in the
/// current directory (else to that of the first entry that has one), and a
/// copy at the backup path of any of its entries counts, so that the file is
/// converted once whatever the list's order or names. An entry whose file is
/// in the backup tree itself (by its spelling, a link or "..") gets none: a
/// backup copy is never converted or restored. Found once the backup tree is
/// made, with up to `jobs` threads looking at the disk; `with_states`, also
/// the states of the files at the backup paths, from the same looks.
std::vector<backup_record> backup_records(const std::vector<std::string>& entries,
                                          const listed_files& listed, unsigned jobs,
                                          bool with_states);
