// The end of a run as a person sees it: one line that counts what became of
// the entries.
#pragma once

#include <cstddef>
#include <string>

#include "entry.h"

/// How many entries had each outcome (those with none are not counted).
struct outcome_counts {
  size_t converted = 0, already_converted = 0, put_back = 0, failed = 0;
};

/// Counts one entry's outcome.
void count(outcome_counts& counts, outcome result);

/// The line that ends a run on a terminal, without its newline, such as
/// "kelvor: 3 converted, 1 failed; 'kelvor -r' puts them back."
std::string summary_line(const outcome_counts& counts, bool restore_mode);

/// Writes the summary line when standard output is a terminal; a file or a
/// pipe gets nothing more, so that scripts see the text they always did.
void show_summary(const outcome_counts& counts, bool restore_mode);
