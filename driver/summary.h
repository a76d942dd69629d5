// The end of a run as a person sees it: one line that counts what became of
// the entries and, in a window opened for kelvor alone, a wait for Enter.
#pragma once

#include <cstddef>
#include <string>

#include "entry.h"

/// How many entries had each outcome (those with none are not counted).
struct outcome_counts {
  size_t converted = 0, already_converted = 0, put_back = 0, failed = 0;
  size_t converted_anew = 0, kept_changed = 0;  // changed since they were converted
};

/// Counts one entry's outcome.
void count(outcome_counts& counts, outcome result);

/// The line that ends a run on a terminal, without its newline, such as
/// "kelvor: 3 converted, 1 failed; 'kelvor -r' puts them back."
std::string summary_line(const outcome_counts& counts, bool restore_mode);

/// Writes the summary line when standard output is a terminal; a file or a
/// pipe gets nothing more, so that scripts see the text they always did.
void show_summary(const outcome_counts& counts, bool restore_mode);

/// True when the run should end waiting for Enter: its console window opened
/// for it alone (a double-click on Windows; then `processes_on_console` is 1)
/// and a person is there to read it and press the key (neither standard input
/// nor standard output redirected).
bool should_pause(unsigned processes_on_console, bool input_is_console, bool output_is_console);

/// should_pause for this process: true when its window opened for it alone
/// and a person is there (a double-click on Windows).
bool window_of_its_own();

/// Waits for Enter, with a line that says so, when should_pause says the
/// window would otherwise close as soon as kelvor ends.
void keep_window_open();
