// Runs the entries of the list on several workers at once, with the console
// output, the results and the final tree of a run that treats them in order.
#pragma once

#include <string>
#include <vector>

/// Treats every entry with up to `jobs` workers; 1 treats them strictly one
/// after the other in list order. Entries that name the same file or backup
/// copy are treated in list order, each after the one before has finished, and
/// every entry's console text is shown in list order.
void run_batch(const std::vector<std::string>& entries, bool restore_mode, unsigned jobs);
