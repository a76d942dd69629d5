// The backup tree: a mirror of the data tree under "backup" that holds the
// original of every converted file; a file's backup copy marks it converted.
#pragma once

#include <string>

/// Creates the fixed directories of the backup tree, parents first.
void make_backup_tree();

/// The native path of the backup copy of `entry`, or "" when the entry has no
/// place in the backup tree (it is rooted or climbs out with "..").
std::string backup_path(const std::string& entry);
