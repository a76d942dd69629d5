// The backup tree: a mirror of the data tree under "backup" that holds the
// original of every converted file; a file's backup copy marks it converted.
#pragma once

#include <string>
#include <vector>

/// Creates the fixed directories of the backup tree, parents first.
void make_backup_tree();

/// Makes the directories of the backup path `backup` that are not there yet,
/// parents first: those of an entry in a directory that the fixed tree lacks.
void make_backup_dirs(const std::string& backup);

/// The native path of the backup copy of `entry`, or "" when the entry has no
/// place in the backup tree (it is rooted or climbs out with "..").
std::string backup_path(const std::string& entry);

/// The backup path of each entry, where entries naming one file (another
/// spelling, a symbolic link) share the path of the first of them that has
/// one, so that the file has a single backup copy and is converted once.
/// An entry whose file is in the backup tree itself (by its spelling, a link
/// or "..") gets none: a backup copy is never converted or restored.
/// Found before anything is changed, once the backup tree is made, with up to
/// `jobs` threads looking at the disk.
std::vector<std::string> backup_paths(const std::vector<std::string>& entries, unsigned jobs);
