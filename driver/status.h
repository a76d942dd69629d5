// kelvor --status: where each listed file stands, from the list and the
// backup tree alone, with nothing written, made or locked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "entry.h"
#include "list.h"

/// How many listed files stand each way.
struct standing_counts {
  size_t converted = 0, to_convert = 0, changed = 0, copy_damaged = 0, missing = 0, refused = 0;
};

/// The line that ends a status, without its newline, such as "kelvor: 3
/// converted, 1 to convert, 0 changed since converted, 0 missing, 0 refused."
/// (with the damaged backup copies after the changed files, where there are
/// any).
std::string status_line(const standing_counts& counts);

/// How a standing is told: `state`, one word, for a script, and `said` for
/// a person, as in "to-convert<TAB>data/a.png" and "data/a.png: not
/// converted yet".
struct standing_words {
  const char *state, *said;
};

/// The words for a listed file that is not converted; null for one that is,
/// and for a blank line.
const standing_words* words_of(standing s);

/// --status over the list's `entries`: a line for each entry that is not
/// converted, in list order, then the status line (on standard error when
/// standard output is no terminal, so that a file or a pipe gets the lines
/// alone). Up to `jobs` threads look at the disk. Takes no lock, makes no
/// folder, writes no file.
void show_status(const list_entries& entries, unsigned jobs);
