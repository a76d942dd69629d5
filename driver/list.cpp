// The list's bytes into entries: the encoding its first bytes tell, the
// lines, and the absolute paths that lie in the current directory.
#include "list.h"

#include <algorithm>
#include <utility>

#include "../platform/platform.h"
#include "backup.h"

namespace {

// An entry is a piece up to its newline or a NUL: the piece, cut there.
template <class Text>
Text entry_of(Text piece) {
  using unit = typename Text::value_type;
  piece.erase(std::find_if(piece.begin(), piece.end(),
                           [](unit u) { return u == unit('\n') || u == unit(0); }),
              piece.end());
  return piece;
}

bool starts_with(const std::string& bytes, const char* mark, size_t length) {
  return bytes.compare(0, length, mark, length) == 0;
}

// The units of UTF-16 text after its byte order mark; an odd last byte,
// half a unit, is left out.
std::u16string units_of(const std::string& bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
    unsigned char a = static_cast<unsigned char>(bytes[at]),
                  b = static_cast<unsigned char>(bytes[at + 1]);
    units += static_cast<char16_t>(big_endian ? a << 8 | b : b << 8 | a);
  }
  return units;
}

// Through the stream's buffer, a byte at a time, as the list was always read.
std::string all_of(FILE* list) {
  std::string bytes;
  for (int c; (c = getc(list)) != EOF;) bytes += static_cast<char>(c);
  return bytes;
}

// An absolute path in the current directory is taken relative to it.
std::string path_here(const std::string& name, const std::vector<std::string>& here) {
  if (!is_rooted(name)) return name;
  for (const std::string& dir : here) {
    std::string below = path_below(name, dir);
    if (!below.empty()) return below;
  }
  return name;
}

// The first reading that names a file or its backup copy.
std::string chosen(const std::vector<std::string>& readings, const std::vector<std::string>& here) {
  if (readings.size() > 1)
    for (const std::string& name : readings) {
      std::string path = path_here(name, here), backup = backup_path(path);
      if (path_exists(native_path(path).c_str()) ||
          (!backup.empty() && path_exists(backup.c_str())))
        return name;
    }
  return readings[0];
}

}  // namespace

list_text decode_list(const std::string& bytes) {
  list_text text;
  bool big_endian = starts_with(bytes, "\xFE\xFF", 2);
  if (big_endian || starts_with(bytes, "\xFF\xFE", 2)) {
    for (std::u16string& piece : pieces_of(units_of(bytes, big_endian))) {
      std::u16string entry = entry_of(std::move(piece));
      text.entries.push_back({utf8_of(entry, true), utf8_of(entry, false)});
    }
    return text;
  }
  std::string eight_bit = bytes.substr(starts_with(bytes, "\xEF\xBB\xBF", 3) ? 3 : 0);
  text.other_8bit = !is_utf8(eight_bit.substr(0, eight_bit.find('\x1A')));
  for (std::string& piece : pieces_of(eight_bit)) {
    std::string entry = entry_of(std::move(piece));
    text.entries.push_back({entry, std::move(entry)});
  }
  return text;
}

list_entries read_list(FILE* list) {
  list_text text = decode_list(all_of(list));
  std::vector<std::string> here = spellings_of_here();
  list_entries entries;
  entries.paths.reserve(text.entries.size());
  for (shown_name& entry : text.entries) {
    if (text.other_8bit) entry.name = chosen(readings_of_8bit(entry.name), here);
    entries.paths.push_back(path_here(entry.name, here));
  }
  entries.names = std::move(text.entries);
  return entries;
}
