// Makes kelvor.lst: every PNG and BMP file below the folders asked for,
// sorted, and never one in the backup tree.
#pragma once

#include <string>
#include <vector>

/// What a look for images below some folders found.
struct found_images {
  /// Each image's path, relative to the current folder, as the list holds it;
  /// sorted by name within each folder, a folder's files and subfolders alike.
  std::vector<std::string> paths;
  /// Lines that say what could not be looked at or listed, without "\n".
  std::vector<std::string> problems;
  /// The line that says why no list can be made ("" when one can): a folder
  /// asked for that is not there, or lies outside the current folder.
  std::string refusal;
};

/// Looks for every PNG and BMP file (".png" or ".bmp", in any case) that leads
/// to a regular file below each of `folders`: paths relative to the current
/// folder, or absolute inside it. Links to folders, junctions and the
/// backup tree are not entered; a name that a line of the list cannot hold
/// as it is (a line break, Ctrl-Z, more than a line's 258 bytes, or, where
/// the list would be read in a code page, a name that is not UTF-8) is left
/// out, with a problem that says so.
found_images find_images(const std::vector<std::string>& folders);

/// The list's bytes for `paths`: one a line, each ending in "\n"; UTF-8 with
/// no byte order mark where the names are, their own bytes where not (POSIX).
std::string list_bytes(const std::vector<std::string>& paths);

/// Writes kelvor.lst listing what `found` (find_images of `folders`) found,
/// after its problems, and says how many images it listed and where the list
/// is. Never replaces a kelvor.lst that is there. Returns the exit status: 0
/// when the list was written, 1 when not (the lines on standard error say
/// why).
int write_list(const found_images& found, const std::vector<std::string>& folders);

/// --make-list: write_list for the images below `folders` ("data" when none
/// is given), and nothing at all where a kelvor.lst is there already.
int make_list(const std::vector<std::string>& folders);
