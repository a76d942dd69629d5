// The list as people make it: its encodings (UTF-8 with and without a byte
// order mark, UTF-16 either way round, other 8-bit text) and its lines.
#include "../driver/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The bytes of `text` after it went through a file and open_list.
std::string through_a_file(const std::string& text) {
  scoped_temp_dir dir;
  write_text("kelvor.lst", text);
  FILE* list = open_list("kelvor.lst");
  std::string bytes;
  for (int c; (c = getc(list)) != EOF;) bytes += static_cast<char>(c);
  fclose(list);
  return bytes;
}

TEST(ListReader, ReadsAsTextModeFgetsWithA260ByteBuffer) {
  struct list_case {
    const char* what;
    std::string text;
    std::vector<std::string> pieces;
  };
  std::string long259(259, 'a'), long300(300, 'b');
  const list_case cases[] = {
      {"empty", "", {}},
      {"plain lines", "a\nb\n", {"a\n", "b\n"}},
      {"last line without newline", "a\nb", {"a\n", "b"}},
      {"CR LF is one newline", "a\r\nb\r\n", {"a\n", "b\n"}},
      {"lone CR stays", "a\rb\n\r", {"a\rb\n", "\r"}},
      {"CR CR LF", "a\r\r\n", {"a\r\n"}},
      {"Ctrl-Z ends the file",
       "a\nb\x1A"
       "c\nd\n",
       {"a\n", "b"}},
      {"Ctrl-Z after CR", "a\r\x1A\n", {"a\r"}},
      {"259 characters then newline", long259 + "\n", {long259, "\n"}},
      {"longer line is split",
       long300 + "\n",
       {std::string(259, 'b'), std::string(41, 'b') + "\n"}},
      {"CR LF counts once toward 259",
       std::string(258, 'c') + "\r\nd",
       {std::string(258, 'c') + "\n", "d"}},
      {"NUL bytes are read", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(through_a_file(c.text)), c.pieces) << c.what;
}

// UTF-16 text with its byte order mark, little- or big-endian.
std::string utf16_bytes(const std::u16string& text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

std::string le(const std::u16string& text) { return utf16_bytes(text, false); }

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  while (times--) out += text;
  return out;
}

TEST(ListDecoding, TellsTheEncodingFromTheFirstBytes) {
  struct entry {
    std::string name, text;
    bool operator==(const entry& o) const { return name == o.name && text == o.text; }
  };
  struct decode_case {
    const char* what;
    std::string bytes;
    std::vector<entry> entries;
    bool other_8bit = false;
  };
  const std::string e_acute = "\xC3\xA9", nihon = "\xE6\x97\xA5\xE6\x9C\xAC";
  const std::string mark = "\xEF\xBB\xBF", latin = "donn\351es";
  const std::u16string names16 = u"data\\donn\u00e9es\\\u00e9.png\r\n\u65e5\u672c.bmp\n";
  const std::string name = "data\\donn" + e_acute + "es\\" + e_acute + ".png";
  const std::vector<entry> names = {{name, name}, {nihon + ".bmp", nihon + ".bmp"}};
  const decode_case cases[] = {
      {"ASCII as it is", "a\r\nb\n", {{"a", "a"}, {"b", "b"}}},
      {"a UTF-8 byte order mark is left out", mark + "a\n", {{"a", "a"}}},
      {"a mark further on is part of a name",
       "a\n" + mark + "b",
       {{"a", "a"}, {mark + "b", mark + "b"}}},
      {"UTF-8 names as they are",
       "x" + e_acute + "\n" + nihon,
       {{"x" + e_acute, "x" + e_acute}, {nihon, nihon}}},
      {"Latin-1 is other 8-bit text", latin + "\n", {{latin, latin}}, true},
      {"an overlong form is not UTF-8", "\xC0\xAF", {{"\xC0\xAF", "\xC0\xAF"}}, true},
      {"a surrogate is not UTF-8", "\xED\xA0\x80", {{"\xED\xA0\x80", "\xED\xA0\x80"}}, true},
      {"a sequence cut short is not UTF-8", "a\xC3", {{"a\xC3", "a\xC3"}}, true},
      {"what follows a Ctrl-Z does not count", e_acute + "\x1A\xFF", {{e_acute, e_acute}}},
      {"UTF-16, little-endian", le(names16), names},
      {"UTF-16, big-endian", utf16_bytes(names16, true), names},
      {"UTF-16: a unit that holds a Ctrl-Z byte is a character",
       le(u"\u4e1a\u1a00\n"),
       {{"\xE4\xB8\x9A\xE1\xA8\x80", "\xE4\xB8\x9A\xE1\xA8\x80"}}},
      {"UTF-16: U+001A ends the list", le(u"a\nb\u001ac\n"), {{"a", "a"}, {"b", "b"}}},
      {"UTF-16: a NUL ends the entry", le(std::u16string(u"a\0b\nc", 5)), {{"a", "a"}, {"c", "c"}}},
      {"UTF-16: blank lines and lone CRs", le(u"\r\n\ra\r\r\n"), {{"", ""}, {"\ra\r", "\ra\r"}}},
      {"UTF-16: 259 units a piece",
       le(std::u16string(300, u'\u00e9') + u"\n"),
       {{repeated(e_acute, 259), repeated(e_acute, 259)},
        {repeated(e_acute, 41), repeated(e_acute, 41)}}},
      {"UTF-16: CR LF counts once toward 259",
       le(std::u16string(258, u'x') + u"\r\nd"),
       {{std::string(258, 'x'), std::string(258, 'x')}, {"d", "d"}}},
      {"UTF-16: a pair of surrogates is one character",
       le(u"\U0001F600"),
       {{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}},
      {"UTF-16: a lone surrogate is kept in the name, U+FFFD shown",
       le(std::u16string(1, char16_t(0xD800)) + u"x"),
       {{"\xED\xA0\x80x", "\xEF\xBF\xBDx"}}},
      {"UTF-16: an odd last byte is left out", le(u"ab") + "c", {{"ab", "ab"}}},
      {"UTF-16: a second mark is a character", le(u"\ufeffa"), {{mark + "a", mark + "a"}}},
      {"UTF-16: the mark alone", "\xFF\xFE", {}},
  };
  for (const decode_case& c : cases) {
    list_text text = decode_list(c.bytes);
    std::vector<entry> got;
    for (const shown_name& e : text.entries) got.push_back({e.name, e.text});
    EXPECT_TRUE(got == c.entries) << c.what;
    EXPECT_EQ(text.other_8bit, c.other_8bit) << c.what;
  }
}

}  // namespace
