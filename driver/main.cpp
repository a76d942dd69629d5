// kelvor: halves red and green of the images named in kelvor.lst, keeping a
// backup copy of each; with -r, puts the backup copies back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../platform/platform.h"
#include "batch.h"

namespace {

// An entry is a piece of the list up to its newline or a NUL byte.
std::string entry_of(const std::string& piece) {
  return piece.substr(0, std::min(piece.find('\n'), strlen(piece.c_str())));
}

}  // namespace

int main(int argc, char** argv) {
  FILE* list = open_list("kelvor.lst");
  if (!list) {
    puts("Oops! What have you done with \"kelvor.lst\"?");
    return 1;
  }
  bool restore_mode = argc > 1 && strcmp(argv[1], "-r") == 0;
  // One run at a time in a folder: a second run waits here for the first to
  // end, and then sees all that it did.
  run_lock one_at_a_time(list, "kelvor.lst");
  std::vector<std::string> entries;
  std::string piece;
  while (read_list_piece(list, piece)) entries.push_back(entry_of(piece));
  run_batch(entries, restore_mode, worker_count(getenv("KELVOR_JOBS"), entries.size()),
            image_memory(getenv("KELVOR_MEMORY")));
  fclose(list);
  return 0;
}
