// One entry of the list: convert or restore its file, and what that writes to
// the console, kept so that it can be shown once the entries before it are.
#pragma once

#include <string>
#include <vector>

/// Console text in the order it is written: to standard output, or to
/// standard error (libpng's error line).
struct console_piece {
  bool to_stderr;
  std::string text;
};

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

/// Converts (or, in restore mode, restores) one entry, whose backup copy is at
/// `backup` ("" for none), and returns what it writes to the console after the
/// entry's name and what became of it.
treated_entry treat_entry(const std::string& entry, const std::string& backup, bool restore_mode);

/// Removes the temporary files that a stopped run left where the entries'
/// files and backup copies (at `backups`) are replaced. Only before any entry
/// is treated: the lock on the list keeps other runs out of the folder. Up to
/// `jobs` threads look at the disk.
void remove_leftovers_of(const std::vector<std::string>& entries,
                         const std::vector<std::string>& backups, unsigned jobs);

/// Writes the entry's name, which stays on screen while it is being treated.
void show_name(const std::string& entry);

/// Writes what treat_entry returned, each piece to its stream in order.
void show_pieces(const std::vector<console_piece>& pieces);
