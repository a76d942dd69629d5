// The list, kelvor.lst: its encoding, its lines, and the entries they make.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"

/// The pieces that `text` (8-bit text, or the units of UTF-16 text) reads as
/// when a text-mode fgets with a buffer of 260 (bytes, or units) reads it:
/// the text ends at its first Ctrl-Z, CR LF reads as one newline, and a piece
/// is one line with its newline, or at most 259 of a longer line.
template <class Text>
std::vector<Text> pieces_of(const Text& text) {
  using unit = typename Text::value_type;
  const size_t most = 259;
  size_t end = std::min(text.find(unit(0x1A)), text.size());
  Text read;
  read.reserve(end);
  for (size_t i = 0; i < end; ++i)
    if (!(text[i] == unit('\r') && i + 1 < end && text[i + 1] == unit('\n'))) read += text[i];
  std::vector<Text> pieces;
  for (size_t at = 0; at < read.size();) {
    size_t line = read.find(unit('\n'), at);
    size_t length = std::min(line == Text::npos ? read.size() - at : line - at + 1, most);
    pieces.push_back(read.substr(at, length));
    at += length;
  }
  return pieces;
}

/// What the entries of a list say, from the list's bytes alone.
struct list_text {
  /// Each entry as the console shows it. `name` is in the program's own
  /// encoding where the list's encoding tells it: a list in UTF-16 (told by
  /// its byte order mark) or in UTF-8 (a byte order mark of UTF-8 is left
  /// out); for another list of 8-bit text, `name` is its bytes, and
  /// readings_of_8bit reads them.
  std::vector<shown_name> entries;
  bool other_8bit = false;  ///< 8-bit text that is not UTF-8
};

/// The entries of the list whose bytes are `bytes`: one for each piece
/// (pieces_of), up to its newline or a NUL, in the list's encoding.
list_text decode_list(const std::string& bytes);

/// The list's entries, as kelvor treats them and as it shows them.
struct list_entries {
  /// The path each entry names: an absolute path in the current directory
  /// (as spellings_of_here spell it) relative to it, any other as listed.
  std::vector<std::string> paths;
  std::vector<shown_name> names;  ///< as listed
};

/// The entries of the open list `list`, read from where it stands to its
/// end. An entry of 8-bit text that may be read in more than one way (on
/// Windows, in the ANSI or the OEM code page) takes the first reading that
/// names a file or its backup copy, the first where none does.
list_entries read_list(FILE* list);
