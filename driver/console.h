// What a run shows of each entry: its name while it is treated (on a
// terminal with its place in the list), the messages after it, and the erase
// that blanks the name again when all went well.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "entry.h"

/// An entry as the console shows it: as listed, before any absolute path
/// was turned into one relative to the current directory.
struct shown_name {
  std::string name;  ///< in the program's own encoding: what a Windows console shows
  std::string text;  ///< the bytes a file, a pipe or a POSIX terminal gets: the list's
                     ///< own, or UTF-8 for a list in UTF-16
};

/// Where the console text goes, for the whole run.
struct console_view {
  bool terminal = false;  ///< a terminal (a console on Windows): each name shows its place
  size_t total = 0;       ///< the entries in the list
};

/// `name` as a terminal is to show it: each control character (C0, DEL and
/// C1, as a byte of its own or in UTF-8) written as \xHH, or \u00HH for one
/// in UTF-8, so that a name can neither move the cursor nor send the
/// terminal a command (a new title, a cleared screen); all else as it is.
std::string shown_controls(const std::string& name);

/// The view of standard output for a list of `total` entries.
console_view view_of_stdout(size_t total);

/// A name on the console, as the erase needs it.
struct shown_line {
  long long start = -1;  ///< where it starts on a Windows console (show_on_terminal); -1 else
  size_t width = 0;      ///< the bytes written for it elsewhere
};

/// Writes the name of the entry at `place` (from 1) in the list, which stays
/// on screen while it is being treated; on a terminal after its place, as in
/// "[ 523/1737] data/images/foo.png".
shown_line show_name(const console_view& view, const shown_name& entry, size_t place);

/// Writes what treat_entry returned, each piece to its stream in order, and
/// then the erase, which blanks the name (its place too), or the empty line
/// below the messages.
void show_pieces(const std::vector<console_piece>& pieces, const shown_line& line);
