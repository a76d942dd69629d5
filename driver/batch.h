// Runs the entries of the list on several workers at once, with the console
// output, the results and the final tree of a run that treats them in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "summary.h"

/// The processors kelvor may run on (usable_processors), or, where that
/// cannot be told, the machine's; 0 when neither can.
unsigned processors();

/// How many workers treat `entries` entries: `setting` (KELVOR_JOBS) when it
/// is a whole number from 1 up, otherwise one for each processor kelvor may
/// run on; never more than there are entries, nor more than four for each
/// of those processors, as more would only wait for them and the disk.
unsigned worker_count(const char* setting, size_t entries);

/// The memory that the images being converted may hold at once to compress
/// their image data whole: `setting` (KELVOR_MEMORY) MiB when it is a whole
/// number from 1 up, otherwise a quarter of the machine's memory, at most
/// 1 GiB (768 MiB for a 32-bit program).
uint64_t image_memory(const char* setting);

/// Treats every entry (`entries` are their paths, `names` what the console
/// shows for each) with `jobs` workers; 1 takes them one after the other in
/// list order. A worker with no entry to take helps with the tasks of a
/// large image being converted. Each entry's flushes and renames run on flush
/// threads while the workers take the next entries. Entries that name the
/// same file or backup copy are treated in list order, each after the one
/// before has finished (its files in place), and every entry's console text
/// is shown in list order. The images being converted hold at most `memory`
/// at once: one that would hold more waits while the workers take other
/// entries, and one that needs more than all of it is converted in little
/// memory (a lone worker's image is held to what its own header asks).
/// Returns how many entries had each outcome.
outcome_counts run_batch(const std::vector<std::string>& entries,
                         const std::vector<shown_name>& names, bool restore_mode, unsigned jobs,
                         uint64_t memory);
