// kelvor: halves red and green of the images named in kelvor.lst, keeping a
// backup copy of each; with -r, puts the backup copies back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../platform/platform.h"
#include "batch.h"
#include "command.h"
#include "first_run.h"
#include "list.h"
#include "make_list.h"
#include "status.h"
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

// The folders after --make-list, in the program's own encoding: Windows
// gives a program its arguments in the ANSI code page.
std::vector<std::string> folders_of(int argc, char** argv) {
  std::vector<std::string> folders;
  for (int i = 2; i < argc; ++i)
    folders.push_back(is_utf8(argv[i]) ? argv[i] : readings_of_8bit(argv[i])[0]);
  return folders;
}

// A run without a list says so. Double-clicked (a window of its own, a
// person at it), a convert run then offers to make the list and to convert;
// from a console, a script or a pipe, the "Oops!" line is all.
int without_a_list(command asked) {
  puts("Oops! What have you done with \"kelvor.lst\"?");
  int status = 1;
  if (asked == command::convert && window_of_its_own() && offer_to_make_list()) {
    status = 0;
    FILE* list = ask("Convert them now, keeping a backup copy of each in backup?")
                     ? open_list("kelvor.lst")
                     : nullptr;
    if (list)
      show_summary(run(list, false), false);
    else
      puts("Start kelvor again to convert them.");
  }
  keep_window_open();
  return status;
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
  if (asked == command::make_list) {
    int status = make_list(folders_of(argc, argv));
    keep_window_open();
    return status;
  }
  FILE* list = open_list("kelvor.lst");
  if (!list) return without_a_list(asked);
  if (asked == command::status) {
    list_entries entries = read_list(list);
    fclose(list);
    show_status(entries, worker_count(getenv("KELVOR_JOBS"), entries.paths.size()));
    keep_window_open();
    return 0;
  }
  bool restore_mode = asked == command::restore;
  show_summary(run(list, restore_mode), restore_mode);
  keep_window_open();
  return 0;
}
