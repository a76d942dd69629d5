// The backup tree: a mirror of the data tree under "backup" that holds the
// original of every converted file; a file's backup copy marks it converted.
#pragma once

#include <string>
#include <vector>

/// Creates the fixed directories of the backup tree, parents first.
void make_backup_tree();

/// The native path of the backup copy of `entry`, or "" when the entry has no
/// place in the backup tree (it is rooted or climbs out with "..").
std::string backup_path(const std::string& entry);

/// The backup path of each entry, where entries naming one file (another
/// spelling, a symbolic link) share the path of the first of them that has
/// one, so that the file has a single backup copy and is converted once.
/// Found before anything is changed.
std::vector<std::string> backup_paths(const std::vector<std::string>& entries);
