// The questions a double-click without a list asks, one key each.
#include "first_run.h"

#include <cstdio>
#include <string>

#include "../platform/platform.h"
#include "make_list.h"

bool ask(const char* question) {
  // Keys typed before the question shows must not count as its answer.
  discard_typed(stdin);
  printf("%s [y/N] ", question);
  // The prompt ends without a newline, so it could stay in the buffer while read_key waits.
  fflush(stdout);
  int key = read_key(stdin);
  bool yes = key == 'y' || key == 'Y';
  puts(yes ? "y" : "n");
  return yes;
}

bool offer_to_make_list() {
  const std::vector<std::string> data = {"data"};
  found_images found = find_images(data);
  std::string folder = "data" + std::string(1, separator());
  // Tested before the empty list: a refused search has no paths either, and would read as a folder
  // without images.
  if (!found.refusal.empty()) {
    printf(
        "There is no folder %s here. Put kelvor.exe in the game's folder, the one that "
        "holds its data folder, and start it there.\n",
        folder.c_str());
    return false;
  }
  if (found.paths.empty()) {
    printf("There is no PNG or BMP image under %s to list.\n", folder.c_str());
    return false;
  }
  size_t n = found.paths.size();
  std::string question = "Make kelvor.lst, the list of the " + std::to_string(n) + " image" +
                         (n == 1 ? "" : "s") + " under " + folder + "?";
  if (!ask(question.c_str())) {
    puts("No list made.");
    return false;
  }
  // Writes the same paths the question counted, without a second walk; write_list prints its own
  // errors and returns 1 for them.
  return write_list(found, data) == 0;
}
