// Fuzz target: the list's decoding (decode_list) on arbitrary bytes, against
// models of it: a text-mode fgets with a 260-byte buffer for 8-bit text, the
// same over the units of UTF-16 text (told by its byte order mark), and
// iconv for what is and is not UTF-8 and for UTF-16 into UTF-8.
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../driver/list.h"
#include "../platform/platform.h"

namespace {

void fail(const char* what, size_t entry) {
  fprintf(stderr, "list decoding: %s (entry %zu)\n", what, entry);
  abort();
}

// What a text-mode fgets with a buffer of 260 reads of `text`, a piece at a
// time, each cut at its newline or a NUL: as a stream is read, one unit after
// the other, a CR looking at the unit after it.
template <class Text>
std::vector<Text> model_entries(const Text& text) {
  using unit = typename Text::value_type;
  std::vector<Text> entries;
  size_t at = 0;
  for (;;) {
    Text piece;
    while (piece.size() < 259 && at < text.size() && text[at] != unit(0x1A)) {
      unit c = text[at++];
      if (c == unit('\r') && at < text.size() && text[at] == unit('\n')) c = text[at++];
      piece += c;
      if (c == unit('\n')) break;
    }
    if (piece.empty()) return entries;
    size_t end = 0;
    while (end < piece.size() && piece[end] != unit('\n') && piece[end] != unit(0)) ++end;
    entries.push_back(piece.substr(0, end));
  }
}

// `bytes` converted by iconv; false when iconv refuses them.
bool converted(const char* to, const char* from, const std::string& bytes, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) abort();
  std::string in = bytes;
  out.assign(4 * in.size() + 4, '\0');
  char *src = &in[0], *dst = &out[0];
  size_t left = in.size(), room = out.size();
  bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
  out.resize(out.size() - room);
  iconv_close(cd);
  return ok;
}

bool has_lone_surrogate(const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF,
         low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      ++i;
    else if (high || low)
      return true;
  }
  return false;
}

void check_utf16(const std::string& bytes, const list_text& text) {
  bool big = bytes[0] == '\xFE';
  std::u16string units;
  for (size_t at = 2; at + 1 < bytes.size(); at += 2)
    units += static_cast<char16_t>(big ? uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1])
                                       : uint8_t(bytes[at + 1]) << 8 | uint8_t(bytes[at]));
  std::vector<std::u16string> model = model_entries(units);
  if (text.other_8bit) fail("UTF-16 taken for 8-bit text", 0);
  if (text.entries.size() != model.size())
    fail("not the entries of the model", text.entries.size());
  for (size_t i = 0; i < model.size(); ++i) {
    const shown_name& e = text.entries[i];
    if (utf16_of(e.name) != model[i]) fail("the name does not give back its units", i);
    if (!is_utf8(e.text)) fail("the text is not UTF-8", i);
    std::string little, expected;
    for (char16_t u : model[i]) little += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    if (!has_lone_surrogate(model[i]) && (!converted("UTF-8", "UTF-16LE", little, expected) ||
                                          e.text != expected || e.name != expected))
      fail("not iconv's UTF-8", i);
  }
}

void check_8bit(const std::string& bytes, const list_text& text) {
  std::string body = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
  std::vector<std::string> model = model_entries(body);
  std::string ignored;
  if (text.other_8bit == converted("UTF-16LE", "UTF-8", body.substr(0, body.find('\x1A')), ignored))
    fail("UTF-8 told wrongly", 0);
  if (text.entries.size() != model.size())
    fail("not the entries of the model", text.entries.size());
  for (size_t i = 0; i < model.size(); ++i)
    if (text.entries[i].name != model[i] || text.entries[i].text != model[i])
      fail("not the bytes of the model", i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  list_text text = decode_list(bytes);
  if (bytes.compare(0, 2, "\xFE\xFF") == 0 || bytes.compare(0, 2, "\xFF\xFE") == 0)
    check_utf16(bytes, text);
  else
    check_8bit(bytes, text);
  return 0;
}
