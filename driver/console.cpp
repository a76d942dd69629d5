// The console text of each entry: its name, its place on a terminal, its
// messages and the erase.
#include "console.h"

#include <algorithm>
#include <cstdio>

#include "../platform/platform.h"

namespace {

// The length of the UTF-8 sequence that starts `text` at `at`, when it is one
// the standard allows (no overlong form, no surrogate, nothing past
// U+10FFFF); 0 when it is none.
size_t utf8_length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  const size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                   : lead >= 0xE0 && lead <= 0xEF ? 3
                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                  : 0;
  if (!n || text.size() - at < n) return 0;
  const unsigned char low = lead == 0xE0   ? 0xA0
                            : lead == 0xF0 ? 0x90
                                           : 0x80,
                      high = lead == 0xED   ? 0x9F
                             : lead == 0xF4 ? 0x8F
                                            : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string shown_controls(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    const size_t n = c < 0x80 ? 1 : utf8_length(name, at);
    const unsigned char second = n == 2 ? static_cast<unsigned char>(name[at + 1]) : 0;
    if (c < 0x20 || c == 0x7F || (n == 0 && c <= 0x9F)) {
      out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
      at += 1;
    } else if (n == 2 && c == 0xC2 && second <= 0x9F) {
      out += {'\\', 'u', '0', '0', hex[second >> 4], hex[second & 15]};
      at += 2;
    } else {
      out.append(name, at, n ? n : 1);
      at += n ? n : 1;
    }
  }
  return out;
}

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
  std::string text = prefix + shown_controls(entry.text);
  return {show_on_terminal(stdout, prefix + shown_controls(entry.name), text), text.size()};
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
