// The console text of each entry: its name, its place on a terminal, its
// messages and the erase.
#include "console.h"

#include <algorithm>
#include <cstdio>

#include "../platform/platform.h"

console_view view_of_stdout(size_t total) { return {is_terminal(stdout), total}; }

shown_line show_name(const console_view& view, const shown_name& entry, size_t place) {
  if (!view.terminal) {
    fputs(entry.text.c_str(), stdout);
    fflush(stdout);
    return {-1, entry.text.size()};
  }
  std::string total = std::to_string(view.total), at = std::to_string(place);
  std::string prefix = "[" + std::string(total.size() - std::min(at.size(), total.size()), ' ') +
                       at + "/" + total + "] ";
  std::string text = prefix + entry.text;
  return {show_on_terminal(stdout, prefix + entry.name, text), text.size()};
}

// The same calls on the same streams as when the text was written directly,
// so that stdio's buffering interleaves the two streams as it always did. On
// a Windows console the name is blanked cell by cell: its width in cells is
// the console's to tell. Below messages, the line there is blank already.
void show_pieces(const std::vector<console_piece>& pieces, const shown_line& line) {
  for (const console_piece& p : pieces) fputs(p.text.c_str(), p.to_stderr ? stderr : stdout);
  if (line.start < 0)
    fputs(("\r" + std::string(line.width, ' ') + "\r").c_str(), stdout);
  else if (pieces.empty())
    erase_from(stdout, line.start);
}
