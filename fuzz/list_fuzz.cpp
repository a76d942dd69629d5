// Fuzz target: the list reader (open_list, read_list_piece) on arbitrary
// bytes, against text-mode fgets with a 260-byte buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../platform/platform.h"
#include "scratch.h"

namespace {

void fail(const char* what, size_t piece) {
  fprintf(stderr, "list reader: %s (piece %zu)\n", what, piece);
  abort();
}

// What text mode reads: the bytes before the first Ctrl-Z, each CR LF as LF.
std::string text_mode(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && data[i] != 0x1A; ++i)
    if (!(data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')) text += char(data[i]);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_scratch(data, size);
  FILE* list = open_list(scratch_path().c_str());
  if (!list) fail("cannot open", 0);
  std::string all, piece;
  size_t count = 0;
  bool ended_short = false;  // a piece that is not a whole line of 259 bytes
  while (read_list_piece(list, piece)) {
    if (ended_short) fail("a piece after a short piece without newline", count);
    if (piece.size() > 259) fail("piece longer than 259 bytes", count);
    size_t newline = piece.find('\n');
    if (newline != std::string::npos && newline + 1 != piece.size())
      fail("newline inside a piece", count);
    ended_short = newline == std::string::npos && piece.size() < 259;
    all += piece;
    ++count;
  }
  fclose(list);
  if (all != text_mode(data, size)) fail("pieces do not give back the text", count);
  return 0;
}
