// kelvor: halves red and green of the images named in kelvor.lst, keeping a
// backup copy of each; with -r, puts the backup copies back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../platform/platform.h"
#include "batch.h"
#include "command.h"
#include "list.h"
#include "summary.h"

namespace {

// The run itself, over the open `list`, which it closes. One run at a time in
// a folder: a second run waits here for the first to end, and then sees all
// that it did. The lock goes when the run ends, before any wait for Enter: a
// run started meanwhile need not wait for this window to close.
outcome_counts run(FILE* list, bool restore_mode) {
  run_lock one_at_a_time(list, "kelvor.lst");
  list_entries entries = read_list(list);
  // Workers beyond the entries are not idle: they help with the large images.
  outcome_counts counts = run_batch(entries.paths, entries.names, restore_mode,
                                    worker_count(getenv("KELVOR_JOBS"), SIZE_MAX),
                                    image_memory(getenv("KELVOR_MEMORY")));
  fclose(list);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  // Elsewhere than on a terminal the text is buffered, and goes out a name at
  // a time (show_name flushes it): Windows' runtime leaves a device that is no
  // console, such as NUL, unbuffered, one system call for each character.
  if (!is_terminal(stdout)) setvbuf(stdout, nullptr, _IOFBF, size_t{1} << 16);
  command asked = command_of(argc, argv);
  // Help and version touch nothing: no list, no lock, no folder.
  if (asked == command::help || asked == command::version) {
    fputs(asked == command::help ? usage_text() : version_line(), stdout);
    return 0;
  }
  FILE* list = open_list("kelvor.lst");
  if (!list) {
    puts("Oops! What have you done with \"kelvor.lst\"?");
    keep_window_open();
    return 1;
  }
  bool restore_mode = asked == command::restore;
  show_summary(run(list, restore_mode), restore_mode);
  keep_window_open();
  return 0;
}
